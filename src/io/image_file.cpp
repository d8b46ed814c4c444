#include "io/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <opencv2/imgcodecs.hpp>

namespace hrstrain {
namespace {

void setReason(std::string* reason, std::string text) {
  if (reason != nullptr) *reason = std::move(text);
}

}  // namespace

bool readPatternFile(const std::string& path, cv::Mat& raw, std::string* reason) {
  raw.release();
  try {
    // The image reader says only "no image" in every failing case; look at the file first so
    // the reason is useful.
    // stat(), not std::filesystem: a filesystem path would copy the name to the heap for
    // every pattern.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        setReason(reason, "does not exist");
        return false;
      }
    } else if (S_ISDIR(status.st_mode)) {
      setReason(reason, "is a directory");
      return false;
    }
    // Plain descriptor calls: a stream would allocate its buffer for every pattern.
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
      setReason(reason, "cannot be opened");
      return false;
    }
    char first = 0;
    ssize_t got;
    do {
      got = ::read(file, &first, 1);
    } while (got < 0 && errno == EINTR);
    ::close(file);
    if (got <= 0) {
      setReason(reason, got == 0 ? "is empty" : "cannot be opened");
      return false;
    }
    raw = cv::imread(path, cv::IMREAD_UNCHANGED);
  } catch (const std::exception&) {
    raw.release();
  } catch (...) {
    raw.release();
  }
  if (raw.empty()) {
    setReason(reason, "cannot be read as an image");
    return false;
  }
  if (raw.channels() != 1) {
    setReason(reason, "has " + std::to_string(raw.channels()) +
                          " channels; a single-channel (grey-scale) pattern is needed");
    raw.release();
    return false;
  }
  return true;
}

}  // namespace hrstrain
