// placeholder, filled in by the subsystem's implementation
