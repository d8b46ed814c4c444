// The library gets its first formats from the readers; this file keeps it non-empty.
