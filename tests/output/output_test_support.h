#pragma once
// Helpers shared by the output tests: scratch directories, whole-file reads and a stand-in for
// gnuplot that records what each started process was given.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hrstrain::testing_support {

namespace fs = std::filesystem;

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "hrstrain-output-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    hadValue_ = old != nullptr;
    if (hadValue_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (hadValue_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool hadValue_ = false;
};

// A shell script named gnuplot, first on PATH while the object lives. Process n (counted from
// 1) leaves in the log directory:
//   args.n     its arguments, one a line;
//   listing.n  "name size" of every file in the watched directory at the moment it started;
//   stdin.n    everything it read on its standard input;
//   script.n   a copy of the file its load line names, taken when that line arrived;
// and appends "start n" and "end n" to events, so overlapping processes would show.
class FakeGnuplot {
 public:
  explicit FakeGnuplot(const std::string& watchedDirectory, const std::string& body = "")
      : path_(bin_.path() + ":" + currentPath()),
        pathEnv_("PATH", path_),
        logEnv_("FAKE_GNUPLOT_LOG", log_.path()),
        watchEnv_("FAKE_GNUPLOT_WATCH", watchedDirectory) {
    const std::string script = bin_.path() + "/gnuplot";
    writeWholeFile(script, body.empty() ? recordingBody() : body);
    chmod(script.c_str(), 0755);
  }

  const std::string& logDirectory() const { return log_.path(); }

  int processCount() const {
    const std::string text = readWholeFile(log_.path() + "/count");
    return text.empty() ? 0 : std::stoi(text);
  }
  std::string logFile(const std::string& name, int n) const {
    return readWholeFile(log_.path() + "/" + name + "." + std::to_string(n));
  }
  std::string events() const { return readWholeFile(log_.path() + "/events"); }

  static std::string recordingBody() {
    return R"(#!/bin/sh
log="$FAKE_GNUPLOT_LOG"
n=$(( $(cat "$log/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$log/count"
echo "start $n" >> "$log/events"
find "$FAKE_GNUPLOT_WATCH" -maxdepth 1 -type f -printf '%f %s\n' | sort > "$log/listing.$n"
for a in "$@"; do printf '%s\n' "$a"; done > "$log/args.$n"
cat > "$log/stdin.$n"
line=$(head -n 1 "$log/stdin.$n")
file=${line#"load '"}
file=${file%"'"}
file=$(printf '%s' "$file" | sed "s/''/'/g")
cp "$file" "$log/script.$n" 2>/dev/null
echo "end $n" >> "$log/events"
exit 0
)";
  }

 private:
  static std::string currentPath() {
    const char* value = std::getenv("PATH");
    return value != nullptr ? value : "/usr/bin:/bin";
  }

  TempDir bin_;
  TempDir log_;
  std::string path_;
  ScopedEnv pathEnv_;
  ScopedEnv logEnv_;
  ScopedEnv watchEnv_;
};

}  // namespace hrstrain::testing_support
