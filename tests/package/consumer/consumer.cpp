// Built against the installed package only: the headers under <prefix>/include/hrstrain, the
// static libraries and their dependencies through hrstrain::hrstrain_map. Prints its findings and
// exits 1 at the first that does not hold.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/console.h"
#include "common/version.h"
#include "elasticity/stiffness.h"
#include "project/project.h"

namespace {

int failed(const std::string& what) {
  std::fprintf(stderr, "consumer: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  // The header's version and the package's version file come from the same project() VERSION.
  if (std::strcmp(hrstrain::VERSION, PACKAGE_VERSION) != 0)
    return failed(std::string("header version ") + hrstrain::VERSION + ", package version " +
                  PACKAGE_VERSION);

  // Hand-worked: a cubic crystal (c11 4, c12 2, c44 1) turned 45 degrees about z has the xx
  // entry (c11 + c12) / 2 + c44 = 4 in the sample frame.
  const double pi = std::acos(-1.0);
  const hrstrain::Matrix6d c = hrstrain::rotatedStiffness(pi / 4, 0, 0, 4.0f, 2.0f, 1.0f);
  if (std::abs(c(0, 0) - 4.0) > 1e-12)
    return failed("rotated stiffness xx entry " + hrstrain::formatNumber(c(0, 0)) + ", not 4");

  // The project reader (TOML) refuses a broken file and says where.
  hrstrain::Project project;
  std::string message;
  if (hrstrain::readProjectText("[scan\n", "broken.toml", &project, &message))
    return failed("a broken project was accepted");
  if (message.find("broken.toml") == std::string::npos)
    return failed("the refusal does not name the file: " + message);

  hrstrain::writeConsole(std::string("consumer of hrstrain ") + hrstrain::VERSION + ": ok\n");
  return 0;
}
