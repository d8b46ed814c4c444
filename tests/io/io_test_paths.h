#pragma once
// Where the io tests find their files: vendor-written files in tests/data/ebsd-files and the
// fixtures written by tests/io/fixtures/write_io_fixtures.py in tests/data/io-fixtures.
#include <string>

namespace hrstrain {
namespace io_test {

inline std::string vendorFile(const std::string& name) {
  return std::string(HRSTRAIN_TEST_DATA) + "/ebsd-files/" + name;
}
inline std::string fixture(const std::string& name) {
  return std::string(HRSTRAIN_TEST_DATA) + "/io-fixtures/" + name;
}

}  // namespace io_test
}  // namespace hrstrain
