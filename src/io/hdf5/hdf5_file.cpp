#include "io/hdf5/hdf5_file.h"

#include <H5PLpublic.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "io/text_fields.h"

#ifndef HRSTRAIN_HDF5_PLUGIN_DIR
#define HRSTRAIN_HDF5_PLUGIN_DIR ""
#endif

namespace hrstrain {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Bytes of chunk cache per open pattern dataset whose compressed chunks hold several patterns
// (read through the library): enough for the chunks of a few patterns, so such a chunk is
// decompressed once while its patterns are read in order. Other pattern datasets get no cache:
// an uncompressed chunk then goes straight from the file into the caller's buffer (through the
// cache it would be copied into a chunk-sized block allocated per read, and copied out again),
// and a compressed chunk of one pattern is read as stored and decompressed by read() itself.
constexpr size_t kMinChunkCacheBytes = size_t(8) << 20;
// This limit wins over the sizing rule in openPatterns, so chunks above 128 MiB get less room than
// two of them need.
constexpr size_t kMaxChunkCacheBytes = size_t(256) << 20;

// HDF5 filter ids whose decoding read() does itself, outside the library's lock.
constexpr int kFilterDeflate = H5Z_FILTER_DEFLATE;  // zlib stream (gzip in h5py)
constexpr int kFilterShuffle = H5Z_FILTER_SHUFFLE;  // byte planes of the elements
// The same number appears in filterName and in the install hint of openPatterns; the three must
// agree.
constexpr int kFilterLzf = 32000;                   // raw liblzf stream (h5py's LZF filter)

using LzfDecompress = unsigned (*)(const void*, unsigned, void*, unsigned);

// liblzf's decompressor, from the copy initialiseHdf5 loaded (nullptr when it is not present).
LzfDecompress lzfDecompressor() {
  // Looked up once, thread-safely, and kept for the life of the process, a nullptr result
  // included. RTLD_NOLOAD first asks for a copy that is already loaded. The library is not closed
  // again, so the function pointer stays valid.
  static const LzfDecompress f = [] {
    void* lib = dlopen("liblzf.so.1", RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD);
    if (!lib) lib = dlopen("liblzf.so.1", RTLD_NOW | RTLD_GLOBAL);
    return lib ? reinterpret_cast<LzfDecompress>(dlsym(lib, "lzf_decompress")) : nullptr;
  }();
  return f;
}

// Undoes HDF5's shuffle filter: the stored bytes are the elements' byte planes (all first
// bytes, then all second bytes, ...); bytes beyond the last whole element are kept as they are.
void unshuffle(const unsigned char* in, unsigned char* out, size_t bytes, size_t elementBytes) {
  // in and out must not overlap, since planes still to be read would be overwritten. With one-byte
  // elements there is a single plane and the shuffle changes nothing.
  if (elementBytes <= 1) {
    std::memcpy(out, in, bytes);
    return;
  }
  // For 7 bytes of 2-byte elements n is 3: the low bytes are in[0..2], the high bytes in[3..5],
  // and in[6] is the leftover copied at the end.
  const size_t n = bytes / elementBytes;
  if (elementBytes == 2) {
    const unsigned char* low = in;
    const unsigned char* high = in + n;
    for (size_t i = 0; i < n; ++i) {
      out[2 * i] = low[i];
      out[2 * i + 1] = high[i];
    }
  } else {
    for (size_t b = 0; b < elementBytes; ++b) {
      const unsigned char* plane = in + b * n;
      for (size_t i = 0; i < n; ++i) out[i * elementBytes + b] = plane[i];
    }
  }
  std::memcpy(out + n * elementBytes, in + n * elementBytes, bytes - n * elementBytes);
}

// Callback for H5Ewalk2; data is the string that hdf5LastError passes in. Returning 0 lets the
// walk continue over the outer entries, which leave the string alone.
herr_t innermostError(unsigned n, const H5E_error2_t* error, void* data) {
  // The walk goes from the innermost (most specific) entry outwards: keep the first.
  auto* out = static_cast<std::string*>(data);
  if (n == 0 && error->desc) *out = error->desc;
  return 0;
}

// Call this directly after the failing library call, because a later HDF5 call can clear or
// replace the error stack it reads.
std::string withLibraryReason(std::string text) {
  const std::string inner = hdf5LastError();
  if (!inner.empty()) text += " (HDF5: " + inner + ")";
  return text;
}

// Accepts a null reason, so readers can pass their caller's pointer on without testing it.
void setReason(std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// "dataset 'Scan 1/EBSD/Header/n_rows' of 'x.h5'"
std::string where(const std::string& file, const std::string& dataset) {
  return "dataset " + quoted(dataset) + " of " + quoted(file);
}

// A stored string as UTF-8 text: cut at the first NUL, trailing spaces dropped (Fortran-style
// space padding), and bytes that are not UTF-8 taken as Latin-1 (some writers store names in
// their platform's 8-bit encoding whatever cset the datatype declares).
std::string trimString(const char* data, size_t size) {
  std::string s(data, strnlen(data, size));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return io_text::latin1ToUtf8(s);
}

// A deflate stream cannot expand its input more than about 1032 times; LZF and shuffle far less.
// A compressed dataset that declares more than this many times its stored bytes is not data.
constexpr int64_t kMaxCompressionRatio = 2000;

// The longest fixed-length string read (header names, symbols, versions are far shorter).
constexpr size_t kMaxTextBytes = size_t(1) << 20;

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// openPatterns compares the result with the text "unknown" to decide whether to show the name
// stored in the file instead, so that literal must stay the same in both places.
const char* filterName(int id) {
  switch (id) {
    case H5Z_FILTER_DEFLATE: return "deflate";
    case H5Z_FILTER_SHUFFLE: return "shuffle";
    case H5Z_FILTER_FLETCHER32: return "fletcher32";
    case H5Z_FILTER_SZIP: return "szip";
    case 32000: return "LZF";
    case 32001: return "blosc";
    case 32004: return "LZ4";
    case 32008: return "bitshuffle";
    default: return "unknown";
  }
}

}  // namespace

// Recursive because locked methods call one another (readInt, readOne, datasetInfo, isDataset,
// exists) and because closing a handle locks again. Being a local static, it is constructed on
// first use and does not depend on the initialisation order of other globals.
std::recursive_mutex& hdf5Mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// Call this before taking hdf5Mutex(), as the callers here do. The first run takes the mutex
// inside call_once, so a thread that held the mutex while waiting here for that run to finish
// would deadlock with it.
void initialiseHdf5() {
  static std::once_flag once;
  std::call_once(once, [] {
    Lock lock(hdf5Mutex());
    H5open();
    // Failures become return values and messages of ours; the library must not print its
    // error stack to standard error behind the program's back.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    // Debian's LZF filter plugin (hdf5-plugin-lzf 3.7.0) calls lzf_compress/lzf_decompress but
    // does not name the library that defines them, so loading it fails with "undefined symbol:
    // lzf_decompress" unless liblzf (Debian package liblzf1) is already in the process with its
    // symbols global. Load it so; a process without it gets the refusal message of
    // openPatterns instead.
    dlopen("liblzf.so.1", RTLD_NOW | RTLD_GLOBAL);
    // Debian installs filter plugins (hdf5-plugin-lzf) in a directory of its own that the
    // library does not search by default; append it (after any HDF5_PLUGIN_PATH the user set,
    // which the library has already read) unless it is on the list already.
    const std::string dir = HRSTRAIN_HDF5_PLUGIN_DIR;
    if (dir.empty()) return;
    unsigned n = 0;
    // Returning early still completes the call_once, so the plugin path is not tried again later
    // in the process.
    if (H5PLsize(&n) < 0) return;
    for (unsigned i = 0; i < n; ++i) {
      char buffer[4096];
      const ssize_t len = H5PLget(i, buffer, sizeof buffer);
      if (len > 0 && dir == buffer) return;
    }
    H5PLappend(dir.c_str());
  });
}

bool hdf5FilterAvailable(int filterId) {
  initialiseHdf5();
  Lock lock(hdf5Mutex());
  // The library answers with a negative value on error, which counts as not available here.
  return H5Zfilter_avail(static_cast<H5Z_filter_t>(filterId)) > 0;
}

// Gives the most specific message on the current error stack, or an empty string when the stack is
// empty. The readers clear the stack when they start, so that an older failure is not reported as
// the cause of a new one.
std::string hdf5LastError() {
  Lock lock(hdf5Mutex());
  std::string out;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, innermostError, &out);
  return out;
}

Hdf5Handle& Hdf5Handle::operator=(Hdf5Handle&& other) noexcept {
  // Without this test, assigning a handle to itself would close the id and then lose it.
  if (this != &other) {
    reset();
    id_ = other.id_;
    // -1 is what reset() treats as nothing to close, so the id has a single owner after the move.
    other.id_ = -1;
  }
  return *this;
}

// An HDF5 id must be closed by the function for its kind, so the kind is asked from the library
// and one handle class serves them all. The lock is taken here because a handle may be released by
// code that does not hold it; an empty handle returns before touching the mutex.
void Hdf5Handle::reset() {
  if (id_ < 0) return;
  Lock lock(hdf5Mutex());
  switch (H5Iget_type(id_)) {
    case H5I_FILE: H5Fclose(id_); break;
    case H5I_GROUP: H5Gclose(id_); break;
    case H5I_DATASET: H5Dclose(id_); break;
    case H5I_DATASPACE: H5Sclose(id_); break;
    case H5I_DATATYPE: H5Tclose(id_); break;
    case H5I_ATTR: H5Aclose(id_); break;
    case H5I_GENPROP_LST: H5Pclose(id_); break;
    default: break;
  }
  id_ = -1;
}

int64_t Hdf5DatasetInfo::elementCount() const {
  int64_t n = 1;
  for (int64_t d : dims)
    if (d < 0 || __builtin_mul_overflow(n, d, &n)) return -1;
  return n;
}

bool Hdf5File::isHdf5(const std::string& path) {
  initialiseHdf5();
  Lock lock(hdf5Mutex());
  // A negative result, as for a path that cannot be opened, also gives false; open() keeps the two
  // cases apart.
  return H5Fis_hdf5(path.c_str()) > 0;
}

std::shared_ptr<Hdf5File> Hdf5File::open(const std::string& path, std::string* reason) {
  initialiseHdf5();
  Lock lock(hdf5Mutex());
  H5Eclear2(H5E_DEFAULT);
  // Zero means the file was read but has another format; negative means it could not be examined,
  // and then the library's own message says why.
  const htri_t is = H5Fis_hdf5(path.c_str());
  if (is == 0) {
    setReason(reason, quoted(path) + " is not an HDF5 file");
    return nullptr;
  }
  if (is < 0) {
    setReason(reason, withLibraryReason("cannot open " + quoted(path)));
    return nullptr;
  }
  Hdf5Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  if (!file.valid()) {
    setReason(reason, withLibraryReason("cannot open " + quoted(path)));
    return nullptr;
  }
  // openPatterns calls shared_from_this(), which requires the object to be owned by a shared_ptr,
  // as it is from here on.
  return std::shared_ptr<Hdf5File>(new Hdf5File(path, std::move(file)));
}

Hdf5File::~Hdf5File() = default;

// For "Scan 1/EBSD" this tests "Scan 1" and then "Scan 1/EBSD". Leading, doubled and trailing
// slashes give empty components, which are skipped. A path without any component gives false, so
// the root has to be handled by the caller, as isGroup does.
bool Hdf5File::exists(const std::string& objectPath) const {
  Lock lock(hdf5Mutex());
  // H5Lexists needs every intermediate link to exist, so walk the path component by component.
  std::string prefix;
  size_t start = 0;
  while (start <= objectPath.size()) {
    size_t end = objectPath.find('/', start);
    if (end == std::string::npos) end = objectPath.size();
    if (end > start) {
      prefix += (prefix.empty() ? "" : "/") + objectPath.substr(start, end - start);
      if (H5Lexists(file_.id(), prefix.c_str(), H5P_DEFAULT) <= 0) return false;
      // A soft or external link can exist while its target does not; this second test makes sure
      // the link leads to an object.
      if (H5Oexists_by_name(file_.id(), prefix.c_str(), H5P_DEFAULT) <= 0) return false;
    }
    start = end + 1;
  }
  return !prefix.empty();
}

// The caller must hold the mutex. An object that cannot be looked up counts as not being of the
// type.
static bool objectTypeIs(hid_t file, const std::string& path, H5O_type_t type) {
  H5O_info_t info;
  if (H5Oget_info_by_name(file, path.c_str(), &info, H5P_DEFAULT) < 0) return false;
  return info.type == type;
}

bool Hdf5File::isGroup(const std::string& objectPath) const {
  Lock lock(hdf5Mutex());
  // The empty path stands for the root group, which exists() would reject.
  if (objectPath.empty()) return true;
  return exists(objectPath) && objectTypeIs(file_.id(), objectPath, H5O_TYPE_GROUP);
}

bool Hdf5File::isDataset(const std::string& objectPath) const {
  Lock lock(hdf5Mutex());
  return exists(objectPath) && objectTypeIs(file_.id(), objectPath, H5O_TYPE_DATASET);
}

// Returns the names of all kinds of links, datasets and links without a target included, so
// callers test each name with isGroup or isDataset. A path that is not a group gives an empty
// list, the same as an empty group.
std::vector<std::string> Hdf5File::children(const std::string& groupPath) const {
  Lock lock(hdf5Mutex());
  std::vector<std::string> names;
  if (!isGroup(groupPath)) return names;
  Hdf5Handle group(H5Gopen2(file_.id(), groupPath.empty() ? "/" : groupPath.c_str(), H5P_DEFAULT));
  if (!group.valid()) return names;
  H5G_info_t info;
  if (H5Gget_info(group.id(), &info) < 0) return names;
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    // The first call, without a buffer, returns the length without the terminator. The second
    // needs one byte more for the NUL, which the resize below cuts off again.
    const ssize_t len = H5Lget_name_by_idx(group.id(), ".", H5_INDEX_NAME, H5_ITER_INC, i,
                                           nullptr, 0, H5P_DEFAULT);
    if (len <= 0) continue;
    std::string name(static_cast<size_t>(len) + 1, '\0');
    H5Lget_name_by_idx(group.id(), ".", H5_INDEX_NAME, H5_ITER_INC, i, &name[0], name.size(),
                       H5P_DEFAULT);
    name.resize(static_cast<size_t>(len));
    names.push_back(name);
  }
  return names;
}

bool Hdf5File::datasetInfo(const std::string& dataset, Hdf5DatasetInfo* info,
                           std::string* reason) const {
  Lock lock(hdf5Mutex());
  H5Eclear2(H5E_DEFAULT);
  if (!isDataset(dataset)) {
    setReason(reason, quoted(path_) + " has no dataset " + quoted(dataset));
    return false;
  }
  Hdf5Handle d(H5Dopen2(file_.id(), dataset.c_str(), H5P_DEFAULT));
  if (!d.valid()) {
    setReason(reason, withLibraryReason("cannot open " + where(path_, dataset)));
    return false;
  }
  Hdf5Handle space(H5Dget_space(d.id()));
  Hdf5Handle type(H5Dget_type(d.id()));
  const int rank = H5Sget_simple_extent_ndims(space.id());
  if (rank < 0 || !type.valid()) {
    setReason(reason, withLibraryReason("cannot read the shape of " + where(path_, dataset)));
    return false;
  }
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  if (rank > 0) H5Sget_simple_extent_dims(space.id(), dims.data(), nullptr);
  info->dims.clear();
  for (hsize_t d : dims)  // beyond 2^63 - 1: -1, which elementCount reports as an overflow
    info->dims.push_back(d > static_cast<hsize_t>(std::numeric_limits<int64_t>::max())
                             ? int64_t(-1)
                             : static_cast<int64_t>(d));
  info->typeClass = H5Tget_class(type.id());
  info->typeSize = H5Tget_size(type.id());
  // An enum's sign and byte order are its integer base type's.
  Hdf5Handle base(info->typeClass == H5T_ENUM ? H5Tget_super(type.id()) : H5Tcopy(type.id()));
  const H5T_class_t baseClass = base.valid() ? H5Tget_class(base.id()) : H5T_NO_CLASS;
  info->isSigned = baseClass == H5T_INTEGER && H5Tget_sign(base.id()) == H5T_SGN_2;
  info->bigEndian = (baseClass == H5T_INTEGER || baseClass == H5T_FLOAT) &&
                    H5Tget_order(base.id()) == H5T_ORDER_BE;
  Hdf5Handle dcpl(H5Dget_create_plist(d.id()));
  info->layout = dcpl.valid() ? H5Pget_layout(dcpl.id()) : H5D_LAYOUT_ERROR;
  info->filtered = info->layout == H5D_CHUNKED && H5Pget_nfilters(dcpl.id()) > 0;
  info->storedBytes = static_cast<int64_t>(
      std::min<hsize_t>(H5Dget_storage_size(d.id()),
                        static_cast<hsize_t>(std::numeric_limits<int64_t>::max())));
  return true;
}

int64_t Hdf5File::fileBytes() const {
  Lock lock(hdf5Mutex());
  hsize_t size = 0;
  if (H5Fget_filesize(file_.id(), &size) < 0) return 0;
  return static_cast<int64_t>(
      std::min<hsize_t>(size, static_cast<hsize_t>(std::numeric_limits<int64_t>::max())));
}

bool Hdf5File::checkExtent(const std::string& dataset, const Hdf5DatasetInfo& info,
                           int64_t maxElements, std::string* reason) const {
  Lock lock(hdf5Mutex());
  const int64_t n = info.elementCount();
  std::string extent;
  for (int64_t d : info.dims)
    extent += (extent.empty() ? "" : " x ") + (d < 0 ? std::string("2^64") : std::to_string(d));
  if (n < 0) {
    setReason(reason, where(path_, dataset) + " declares an extent of " + extent +
                          " elements, more than any file can hold");
    return false;
  }
  if (n > maxElements) {
    setReason(reason, where(path_, dataset) + " declares " + std::to_string(n) + " values (" +
                          extent + ") where at most " + std::to_string(maxElements) +
                          " are expected");
    return false;
  }
  if (n == 0) return true;
  int64_t declaredBytes = 0;
  if (__builtin_mul_overflow(n, static_cast<int64_t>(info.typeSize), &declaredBytes))
    declaredBytes = std::numeric_limits<int64_t>::max();
  if (info.layout == H5D_VIRTUAL) {
    // Every source must be there: the library gives a missing source's elements the fill
    // value without an error.
    Hdf5Handle d(H5Dopen2(file_.id(), dataset.c_str(), H5P_DEFAULT));
    Hdf5Handle dcpl(H5Dget_create_plist(d.id()));
    size_t count = 0;
    if (!dcpl.valid() || H5Pget_virtual_count(dcpl.id(), &count) < 0) {
      setReason(reason, withLibraryReason("cannot read the sources of the virtual " +
                                          where(path_, dataset)));
      return false;
    }
    for (size_t i = 0; i < count; ++i) {
      std::string names[2];
      for (int k = 0; k < 2; ++k) {
        const ssize_t len = k == 0 ? H5Pget_virtual_filename(dcpl.id(), i, nullptr, 0)
                                   : H5Pget_virtual_dsetname(dcpl.id(), i, nullptr, 0);
        if (len < 0) continue;
        names[k].assign(static_cast<size_t>(len) + 1, '\0');
        if (k == 0)
          H5Pget_virtual_filename(dcpl.id(), i, &names[k][0], names[k].size());
        else
          H5Pget_virtual_dsetname(dcpl.id(), i, &names[k][0], names[k].size());
        names[k].resize(static_cast<size_t>(len));
      }
      const std::string& file = names[0];
      const std::string& source = names[1];
      if (file.find('%') != std::string::npos || source.find('%') != std::string::npos)
        continue;  // printf-style source names: the library expands them per block
      bool found = false;
      if (file == ".") {
        found = isDataset(source);
      } else {
        const std::string candidates[2] = {
            file.empty() || file[0] == '/' ? file : directoryOf(path_) + "/" + file, file};
        for (const std::string& c : candidates) {
          if (found || !fileExists(c) || !H5Fis_hdf5(c.c_str())) continue;
          Hdf5Handle other(H5Fopen(c.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
          found = other.valid() && H5Lexists(other.id(), source.c_str(), H5P_DEFAULT) > 0;
        }
      }
      if (!found) {
        setReason(reason, "the virtual " + where(path_, dataset) + " maps its data from " +
                              quoted(source) + " in " + quoted(file) +
                              ", which does not exist");
        return false;
      }
    }
    H5Eclear2(H5E_DEFAULT);
    return true;
  }
  if (info.storedBytes == 0) {
    setReason(reason, where(path_, dataset) + " declares " + std::to_string(n) + " values (" +
                          extent + ") but none was ever written");
    return false;
  }
  const bool shortStorage =
      info.filtered ? declaredBytes / kMaxCompressionRatio > info.storedBytes
                    : info.layout != H5D_CHUNKED && info.storedBytes < declaredBytes;
  if (shortStorage) {
    setReason(reason, where(path_, dataset) + " declares " + std::to_string(n) + " values (" +
                          extent + ", " + std::to_string(declaredBytes) + " bytes) but stores " +
                          std::to_string(info.storedBytes) + " bytes");
    return false;
  }
  return true;
}

// The caller holds the mutex, and value must point to an object of the type memType describes; the
// library converts from the stored type to it.
bool Hdf5File::readOne(const std::string& dataset, hid_t memType, void* value,
                       std::string* reason) const {
  Hdf5DatasetInfo info;
  if (!datasetInfo(dataset, &info, reason)) return false;
  if (info.typeClass != H5T_INTEGER && info.typeClass != H5T_FLOAT) {
    setReason(reason, where(path_, dataset) + " is not a number");
    return false;
  }
  // The read below covers the whole dataset, so this test is what keeps it from writing past the
  // single object behind value. Shapes (), (1) and (1, 1) all pass.
  if (info.elementCount() != 1) {
    setReason(reason, where(path_, dataset) + " holds " + std::to_string(info.elementCount()) +
                          " values where one is expected");
    return false;
  }
  Hdf5Handle d(H5Dopen2(file_.id(), dataset.c_str(), H5P_DEFAULT));
  if (H5Dread(d.id(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, value) < 0) {
    setReason(reason, withLibraryReason("cannot read " + where(path_, dataset)));
    return false;
  }
  return true;
}

bool Hdf5File::readDouble(const std::string& dataset, double* value, std::string* reason) const {
  Lock lock(hdf5Mutex());
  H5Eclear2(H5E_DEFAULT);
  return readOne(dataset, H5T_NATIVE_DOUBLE, value, reason);
}

bool Hdf5File::readInt(const std::string& dataset, int64_t* value, std::string* reason) const {
  Lock lock(hdf5Mutex());
  H5Eclear2(H5E_DEFAULT);
  Hdf5DatasetInfo info;
  if (!datasetInfo(dataset, &info, reason)) return false;
  if (info.typeClass == H5T_FLOAT) {
    // Some writers store counts as floating point; accept whole numbers only.
    double v = 0;
    if (!readOne(dataset, H5T_NATIVE_DOUBLE, &v, reason)) return false;
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!(std::fabs(v) < 9.2233720368547758e18) || v != std::trunc(v)) {
      char text[32];
      std::snprintf(text, sizeof text, "%.6g", v);
      setReason(reason, where(path_, dataset) + " holds " + text +
                            " where a whole number is expected");
      return false;
    }
    *value = static_cast<int64_t>(v);
    return true;
  }
  long long v = 0;
  if (!readOne(dataset, H5T_NATIVE_LLONG, &v, reason)) return false;
  *value = v;
  return true;
}

bool Hdf5File::readString(const std::string& dataset, std::string* value,
                          std::string* reason) const {
  Lock lock(hdf5Mutex());
  H5Eclear2(H5E_DEFAULT);
  Hdf5DatasetInfo info;
  if (!datasetInfo(dataset, &info, reason)) return false;
  if (info.typeClass != H5T_STRING) {
    setReason(reason, where(path_, dataset) + " is not a string");
    return false;
  }
  if (info.elementCount() == 0) {
    setReason(reason, where(path_, dataset) + " is empty");
    return false;
  }
  Hdf5Handle d(H5Dopen2(file_.id(), dataset.c_str(), H5P_DEFAULT));
  Hdf5Handle fileType(H5Dget_type(d.id()));
  Hdf5Handle fileSpace(H5Dget_space(d.id()));
  // Select the first element only (a (1,) array of strings is the common h5py layout).
  Hdf5Handle memSpace(H5Screate(H5S_SCALAR));
  if (H5Sget_simple_extent_ndims(fileSpace.id()) > 0) {
    const int rank = H5Sget_simple_extent_ndims(fileSpace.id());
    std::vector<hsize_t> start(static_cast<size_t>(rank), 0), count(static_cast<size_t>(rank), 1);
    H5Sselect_hyperslab(fileSpace.id(), H5S_SELECT_SET, start.data(), nullptr, count.data(),
                        nullptr);
  }
  bool ok = false;
  if (H5Tis_variable_str(fileType.id()) > 0) {
    Hdf5Handle memType(H5Tcopy(H5T_C_S1));
    H5Tset_size(memType.id(), H5T_VARIABLE);
    H5Tset_cset(memType.id(), H5Tget_cset(fileType.id()));
    char* text = nullptr;
    if (H5Dread(d.id(), memType.id(), memSpace.id(), fileSpace.id(), H5P_DEFAULT, &text) >= 0) {
      *value = text ? trimString(text, std::strlen(text)) : std::string();
      ok = true;
      H5free_memory(text);
    }
  } else {
    const size_t size = H5Tget_size(fileType.id());
    if (size > kMaxTextBytes) {
      setReason(reason, where(path_, dataset) + " declares strings of " + std::to_string(size) +
                            " bytes; header text is expected");
      return false;
    }
    Hdf5Handle memType(H5Tcopy(H5T_C_S1));
    H5Tset_size(memType.id(), size + 1);
    H5Tset_strpad(memType.id(), H5T_STR_NULLTERM);
    H5Tset_cset(memType.id(), H5Tget_cset(fileType.id()));
    std::vector<char> buffer(size + 1, '\0');
    if (H5Dread(d.id(), memType.id(), memSpace.id(), fileSpace.id(), H5P_DEFAULT,
                buffer.data()) >= 0) {
      *value = trimString(buffer.data(), size);
      ok = true;
    }
  }
  if (!ok) setReason(reason, withLibraryReason("cannot read the text of " + where(path_, dataset)));
  return ok;
}

bool Hdf5File::readAttributeText(const std::string& object, const std::string& attribute,
                                 std::string* value, std::string* reason) const {
  Lock lock(hdf5Mutex());
  H5Eclear2(H5E_DEFAULT);
  const std::string what = "attribute " + quoted(attribute) + " of " + quoted(object) + " in " +
                           quoted(path_);
  if (!exists(object) || H5Aexists_by_name(file_.id(), object.c_str(), attribute.c_str(),
                                           H5P_DEFAULT) <= 0) {
    setReason(reason, "no " + what);
    return false;
  }
  Hdf5Handle a(H5Aopen_by_name(file_.id(), object.c_str(), attribute.c_str(), H5P_DEFAULT,
                               H5P_DEFAULT));
  Hdf5Handle type(H5Aget_type(a.id()));
  Hdf5Handle space(H5Aget_space(a.id()));
  const hssize_t n = H5Sget_simple_extent_npoints(space.id());
  if (!a.valid() || n != 1) {
    setReason(reason, withLibraryReason("cannot read " + what));
    return false;
  }
  const H5T_class_t cls = H5Tget_class(type.id());
  if (cls == H5T_STRING) {
    if (H5Tis_variable_str(type.id()) > 0) {
      Hdf5Handle memType(H5Tcopy(H5T_C_S1));
      H5Tset_size(memType.id(), H5T_VARIABLE);
      H5Tset_cset(memType.id(), H5Tget_cset(type.id()));
      char* text = nullptr;
      if (H5Aread(a.id(), memType.id(), &text) < 0) {
        setReason(reason, withLibraryReason("cannot read " + what));
        return false;
      }
      *value = text ? trimString(text, std::strlen(text)) : std::string();
      H5free_memory(text);
      return true;
    }
    const size_t size = H5Tget_size(type.id());
    if (size > kMaxTextBytes) {
      setReason(reason, what + " declares a string of " + std::to_string(size) + " bytes");
      return false;
    }
    Hdf5Handle memType(H5Tcopy(H5T_C_S1));
    H5Tset_size(memType.id(), size + 1);
    H5Tset_cset(memType.id(), H5Tget_cset(type.id()));
    std::vector<char> buffer(size + 1, '\0');
    if (H5Aread(a.id(), memType.id(), buffer.data()) < 0) {
      setReason(reason, withLibraryReason("cannot read " + what));
      return false;
    }
    *value = trimString(buffer.data(), size);
    return true;
  }
  if (cls == H5T_INTEGER || cls == H5T_FLOAT) {
    double v = 0;
    if (H5Aread(a.id(), H5T_NATIVE_DOUBLE, &v) < 0) {
      setReason(reason, withLibraryReason("cannot read " + what));
      return false;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    *value = text;
    return true;
  }
  setReason(reason, what + " is neither text nor a number");
  return false;
}

bool Hdf5File::readDoubleSlices(const std::string& dataset, int64_t maxValues,
                                const DoubleSliceVisitor& visit, int64_t* columns,
                                std::string* reason) const {
  Lock lock(hdf5Mutex());
  H5Eclear2(H5E_DEFAULT);
  Hdf5DatasetInfo info;
  if (!datasetInfo(dataset, &info, reason)) return false;
  const bool isEnum = info.typeClass == H5T_ENUM;
  if (info.typeClass != H5T_INTEGER && info.typeClass != H5T_FLOAT &&
      !(isEnum && info.typeSize <= sizeof(double))) {
    setReason(reason, where(path_, dataset) + " is not numeric");
    return false;
  }
  if (info.dims.size() > 2) {
    setReason(reason, where(path_, dataset) + " has " + std::to_string(info.dims.size()) +
                          " dimensions where a per-point list is expected");
    return false;
  }
  if (!checkExtent(dataset, info, maxValues, reason)) return false;
  const int64_t perRow = info.dims.size() == 2 ? info.dims[1] : 1;
  if (columns) *columns = perRow;
  const int64_t total = info.elementCount();
  if (total <= 0 || perRow <= 0) return true;
  Hdf5Handle d(H5Dopen2(file_.id(), dataset.c_str(), H5P_DEFAULT));
  Hdf5Handle fileSpace(H5Dget_space(d.id()));
  // An enum converts only to an enum: it is read as the native form of its own type (its
  // integer values in this machine's byte order) and widened here.
  Hdf5Handle fileType, enumType;
  size_t enumBytes = 0;
  if (isEnum) {
    fileType = Hdf5Handle(H5Dget_type(d.id()));
    enumType = Hdf5Handle(H5Tget_native_type(fileType.id(), H5T_DIR_ASCEND));
    enumBytes = enumType.valid() ? H5Tget_size(enumType.id()) : 0;
    if (enumBytes == 0 || enumBytes > sizeof(double)) {
      setReason(reason, withLibraryReason("cannot read the enum values of " + where(path_, dataset)));
      return false;
    }
  }
  // Whole rows of at most kSliceElements values: the buffer is bounded whatever the dataset's
  // size (a scalar dataset is one slice of one value).
  const int64_t rows = info.dims.empty() ? 1 : info.dims[0];
  const int64_t rowsPerSlice = std::max<int64_t>(1, kSliceElements / perRow);
  std::vector<double> buffer(static_cast<size_t>(std::min(rows, rowsPerSlice) * perRow));
  for (int64_t first = 0; first < rows; first += rowsPerSlice) {
    const int64_t count = std::min(rowsPerSlice, rows - first);
    const int64_t n = count * perRow;
    Hdf5Handle memSpace;
    hid_t fileSel = H5S_ALL, memSel = H5S_ALL;
    if (!info.dims.empty()) {
      hsize_t start[2] = {static_cast<hsize_t>(first), 0};
      hsize_t extent[2] = {static_cast<hsize_t>(count), static_cast<hsize_t>(perRow)};
      const int rank = static_cast<int>(info.dims.size());
      hsize_t flat = static_cast<hsize_t>(n);
      memSpace = Hdf5Handle(H5Screate_simple(1, &flat, nullptr));
      if (H5Sselect_hyperslab(fileSpace.id(), H5S_SELECT_SET, start, nullptr, extent, nullptr) <
              0 ||
          !memSpace.valid() || rank < 1) {
        setReason(reason, withLibraryReason("cannot read " + where(path_, dataset)));
        return false;
      }
      fileSel = fileSpace.id();
      memSel = memSpace.id();
    }
    if (!isEnum) {
      if (H5Dread(d.id(), H5T_NATIVE_DOUBLE, memSel, fileSel, H5P_DEFAULT, buffer.data()) < 0) {
        setReason(reason, withLibraryReason("cannot read " + where(path_, dataset)));
        return false;
      }
    } else {
      if (H5Dread(d.id(), enumType.id(), memSel, fileSel, H5P_DEFAULT, buffer.data()) < 0) {
        setReason(reason,
                  withLibraryReason("cannot read the enum values of " + where(path_, dataset)));
        return false;
      }
      // Widened in place, last first, so that no value is overwritten before it is read.
      const unsigned char* raw = reinterpret_cast<const unsigned char*>(buffer.data());
      for (int64_t i = n; i-- > 0;) {
        uint64_t u = 0;
        std::memcpy(&u, raw + i * enumBytes, enumBytes);  // little-endian hosts only
        double v;
        if (info.isSigned && enumBytes < 8 && (u >> (8 * enumBytes - 1)) & 1)
          v = static_cast<double>(static_cast<int64_t>(u | (~uint64_t(0) << (8 * enumBytes))));
        else if (info.isSigned)
          v = static_cast<double>(static_cast<int64_t>(u));
        else
          v = static_cast<double>(u);
        buffer[static_cast<size_t>(i)] = v;
      }
    }
    if (!visit(first * perRow, buffer.data(), n)) return false;
  }
  return true;
}

bool Hdf5File::readDoubles(const std::string& dataset, std::vector<double>* values,
                           int64_t* columns, int64_t maxValues, std::string* reason) const {
  values->clear();
  Hdf5DatasetInfo info;
  {
    Lock lock(hdf5Mutex());
    if (!datasetInfo(dataset, &info, reason)) return false;
  }
  const int64_t total = info.elementCount();
  // Sized once from the extent (readDoubleSlices refuses it before the first slice when it is
  // larger than maxValues or not stored, and then nothing has been appended).
  bool reserved = false;
  const bool ok = readDoubleSlices(
      dataset, maxValues,
      [&](int64_t, const double* v, int64_t n) {
        if (!reserved && total > 0) values->reserve(static_cast<size_t>(total));
        reserved = true;
        values->insert(values->end(), v, v + n);
        return true;
      },
      columns, reason);
  if (!ok) values->clear();
  return ok;
}

bool Hdf5File::readImageFloat(const std::string& dataset, int height, int width, cv::Mat* image,
                              std::string* reason) const {
  Lock lock(hdf5Mutex());
  H5Eclear2(H5E_DEFAULT);
  Hdf5DatasetInfo info;
  if (!datasetInfo(dataset, &info, reason)) return false;
  if ((info.typeClass != H5T_INTEGER && info.typeClass != H5T_FLOAT) || info.dims.size() != 2) {
    setReason(reason, where(path_, dataset) + " is not a 2-D numeric image");
    return false;
  }
  if (info.dims[0] != height || info.dims[1] != width) {
    setReason(reason, where(path_, dataset) + " is an image of " +
                          std::to_string(info.dims[1]) + " x " + std::to_string(info.dims[0]) +
                          " pixels where the patterns' " + std::to_string(width) + " x " +
                          std::to_string(height) + " is expected (width x height)");
    return false;
  }
  if (!checkExtent(dataset, info, int64_t(height) * width, reason)) return false;
  image->create(static_cast<int>(info.dims[0]), static_cast<int>(info.dims[1]), CV_32F);
  Hdf5Handle d(H5Dopen2(file_.id(), dataset.c_str(), H5P_DEFAULT));
  if (H5Dread(d.id(), H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, image->ptr<float>()) <
      0) {
    setReason(reason, withLibraryReason("cannot read " + where(path_, dataset)));
    return false;
  }
  return true;
}

std::unique_ptr<Hdf5PatternDataset> Hdf5File::openPatterns(const std::string& dataset,
                                                           std::string* reason) const {
  Lock lock(hdf5Mutex());
  H5Eclear2(H5E_DEFAULT);
  Hdf5DatasetInfo info;
  if (!datasetInfo(dataset, &info, reason)) return nullptr;
  if (info.dims.size() != 3) {
    setReason(reason, where(path_, dataset) + " has " + std::to_string(info.dims.size()) +
                          " dimensions where (points, height, width) is expected");
    return nullptr;
  }
  auto p = std::unique_ptr<Hdf5PatternDataset>(new Hdf5PatternDataset);
  std::string typeWords;
  if (info.typeClass == H5T_INTEGER && info.typeSize == 1 && !info.isSigned) {
    p->cvType_ = CV_8U, p->memType_ = H5T_NATIVE_UINT8, typeWords = "uint8";
  } else if (info.typeClass == H5T_INTEGER && info.typeSize == 2 && !info.isSigned) {
    p->cvType_ = CV_16U, p->memType_ = H5T_NATIVE_UINT16, typeWords = "uint16";
  } else if (info.typeClass == H5T_INTEGER && info.typeSize == 2 && info.isSigned) {
    p->cvType_ = CV_16S, p->memType_ = H5T_NATIVE_INT16, typeWords = "int16";
  } else if (info.typeClass == H5T_FLOAT && info.typeSize == 4) {
    p->cvType_ = CV_32F, p->memType_ = H5T_NATIVE_FLOAT, typeWords = "float32";
  } else {
    setReason(reason, where(path_, dataset) + " holds " + std::to_string(info.typeSize) +
                          "-byte " + (info.typeClass == H5T_FLOAT ? "floats" : "integers") +
                          (info.typeClass == H5T_INTEGER
                               ? (info.isSigned ? " (signed)" : " (unsigned)")
                               : "") +
                          "; patterns must be uint8, uint16, int16 or float32");
    return nullptr;
  }
  if (info.dims[1] <= 0 || info.dims[2] <= 0 || info.dims[1] > 65535 || info.dims[2] > 65535 ||
      info.dims[1] * info.dims[2] > kMaxPatternPixels) {
    setReason(reason, where(path_, dataset) + " has patterns of " + std::to_string(info.dims[2]) +
                          " x " + std::to_string(info.dims[1]) +
                          " pixels; patterns of 1 to 8192 x 8192 pixels are read");
    return nullptr;
  }
  if (info.dims[0] <= 0 || info.elementCount() < 0) {
    setReason(reason, where(path_, dataset) + " declares " +
                          (info.dims[0] == 0 ? std::string("no patterns")
                                             : std::string("more patterns than any file holds")));
    return nullptr;
  }
  if (!checkExtent(dataset, info, std::numeric_limits<int64_t>::max(), reason)) return nullptr;

  // Filters and chunking, from the creation properties.
  Hdf5Handle probe(H5Dopen2(file_.id(), dataset.c_str(), H5P_DEFAULT));
  Hdf5Handle dcpl(H5Dget_create_plist(probe.id()));
  size_t chunkBytes = 0;
  std::string filterWords;
  // The pipeline, when read() can undo it itself: one pattern per chunk, little-endian (or
  // one-byte) elements, only filters it knows.
  std::vector<Hdf5PatternDataset::ChunkFilter> pipeline;
  bool ownDecoding = false;
  if (dcpl.valid() && H5Pget_layout(dcpl.id()) == H5D_CHUNKED) {
    hsize_t chunk[3] = {1, 1, 1};
    const bool onePatternPerChunk =
        H5Pget_chunk(dcpl.id(), 3, chunk) == 3 && chunk[0] == 1 &&
        static_cast<int64_t>(chunk[1]) == info.dims[1] &&
        static_cast<int64_t>(chunk[2]) == info.dims[2];
    chunkBytes = static_cast<size_t>(chunk[0] * chunk[1] * chunk[2]) * info.typeSize;
    if (static_cast<int64_t>(chunk[1]) == info.dims[1] &&
        static_cast<int64_t>(chunk[2]) == info.dims[2])
      p->patternsPerChunk_ = static_cast<int64_t>(chunk[0]);
    const int nFilters = H5Pget_nfilters(dcpl.id());
    ownDecoding = onePatternPerChunk && nFilters > 0 && (info.typeSize == 1 || !info.bigEndian);
    for (int i = 0; i < nFilters; ++i) {
      unsigned flags = 0;
      size_t nValues = 8;
      unsigned values[8] = {0};
      char name[256] = {0};
      const H5Z_filter_t id =
          H5Pget_filter2(dcpl.id(), static_cast<unsigned>(i), &flags, &nValues, values,
                         sizeof name, name, nullptr);
      if (id < 0) {
        ownDecoding = false;
        continue;
      }
      Hdf5PatternDataset::ChunkFilter step;
      step.id = static_cast<int>(id);
      if (id == kFilterShuffle)
        step.elementBytes = nValues >= 1 && values[0] > 0 ? values[0] : info.typeSize;
      const bool decodable = id == kFilterDeflate || id == kFilterShuffle ||
                             (id == kFilterLzf && lzfDecompressor() != nullptr);
      if (!decodable) ownDecoding = false;
      pipeline.push_back(step);
      const char* known = filterName(static_cast<int>(id));
      if (!filterWords.empty()) filterWords += ", ";
      filterWords += std::strcmp(known, "unknown") ? known : (name[0] ? name : "unknown");
      if (H5Zfilter_avail(id) <= 0) {
        setReason(reason,
                  where(path_, dataset) + " is compressed with HDF5 filter " +
                      std::to_string(id) + " (" + known +
                      "), which this HDF5 library cannot load" +
                      (id == 32000 ? ": install the Debian packages hdf5-plugin-lzf and "
                                     "liblzf1, or set HDF5_PLUGIN_PATH to the directory that "
                                     "holds an LZF filter plugin"
                                   : ": set HDF5_PLUGIN_PATH to the directory of its plugin"));
        return nullptr;
      }
    }
  }
  probe.reset();

  Hdf5Handle dapl(H5Pcreate(H5P_DATASET_ACCESS));
  const size_t patternBytes = static_cast<size_t>(info.dims[1] * info.dims[2]) * info.typeSize;
  const bool cached = !pipeline.empty() && !ownDecoding;
  const size_t cacheBytes =
      cached ? std::min(kMaxChunkCacheBytes,
                        std::max({kMinChunkCacheBytes, 2 * chunkBytes, 4 * patternBytes}))
             : 0;
  // w0 = 1: a chunk whose every byte has been read is evicted first (patterns are read in
  // scan order, so such a chunk is not needed again soon).
  H5Pset_chunk_cache(dapl.id(), 1021, cacheBytes, 1.0);
  p->dataset_ = Hdf5Handle(H5Dopen2(file_.id(), dataset.c_str(), dapl.id()));
  p->fileSpace_ = Hdf5Handle(H5Dget_space(p->dataset_.id()));
  const hsize_t memDims[2] = {static_cast<hsize_t>(info.dims[1]), static_cast<hsize_t>(info.dims[2])};
  p->memSpace_ = Hdf5Handle(H5Screate_simple(2, memDims, nullptr));
  if (!p->dataset_.valid() || !p->fileSpace_.valid() || !p->memSpace_.valid()) {
    setReason(reason, withLibraryReason("cannot open " + where(path_, dataset)));
    return nullptr;
  }
  p->fileKeepAlive_ = shared_from_this();
  p->filePath_ = path_;
  p->name_ = dataset;
  p->count_ = info.dims[0];
  p->height_ = static_cast<int>(info.dims[1]);
  p->width_ = static_cast<int>(info.dims[2]);
  p->description_ = typeWords + (filterWords.empty() ? "" : " (" + filterWords + ")");
  p->patternBytes_ = patternBytes;
  if (ownDecoding) {
    p->chunkFilters_ = std::move(pipeline);
    p->lzfDecompress_ = lzfDecompressor();
  }
  return p;
}

bool Hdf5PatternDataset::read(int64_t index, cv::Mat& raw, std::string* reason) const {
  if (index < 0 || index >= count_) {
    setReason(reason, "is not stored: " + where(filePath_, name_) + " holds " +
                          std::to_string(count_) + " patterns");
    return false;
  }
  raw.create(height_, width_, cvType_);
  bool ok;
  if (!chunkFilters_.empty()) {
    ok = readStoredChunk(index, raw, reason);
  } else {
    Lock lock(hdf5Mutex());
    ok = readThroughLibrary(index, raw, reason);
  }
  if (ok && cvType_ == CV_32F) {
    // A float pattern with NaN or infinite pixels (a stack declared but never written holds
    // NaN as its fill value in some writers) would turn every figure computed from it into NaN.
    const float* p = raw.ptr<float>();
    const size_t n = raw.total();
    for (size_t i = 0; i < n; ++i) {
      if (!std::isfinite(p[i])) {
        setReason(reason, "holds NaN or infinite pixels (pixel " + std::to_string(i % width_) +
                              ", " + std::to_string(i / width_) + " of " +
                              where(filePath_, name_) + ")");
        return false;
      }
    }
  }
  return ok;
}

bool Hdf5PatternDataset::readThroughLibrary(int64_t index, cv::Mat& raw,
                                            std::string* reason) const {
  H5Eclear2(H5E_DEFAULT);
  if (patternsPerChunk_ > 0) {
    // A chunk never written has no storage, and the library would hand out its fill value
    // (zeros) as if it were a pattern.
    const hsize_t offset[3] = {static_cast<hsize_t>(index - index % patternsPerChunk_), 0, 0};
    // (H5Dget_chunk_storage_size fails for such a chunk; the chunk's info says size 0.)
    unsigned mask = 0;
    haddr_t address = 0;
    hsize_t bytes = 0;
    if (H5Dget_chunk_info_by_coord(dataset_.id(), offset, &mask, &address, &bytes) >= 0 &&
        bytes == 0) {
      setReason(reason, "was never written: " + where(filePath_, name_) +
                            " declares it, but its chunk holds no data");
      return false;
    }
  }
  const hsize_t start[3] = {static_cast<hsize_t>(index), 0, 0};
  const hsize_t count[3] = {1, static_cast<hsize_t>(height_), static_cast<hsize_t>(width_)};
  if (H5Sselect_hyperslab(fileSpace_.id(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
      H5Dread(dataset_.id(), memType_, memSpace_.id(), fileSpace_.id(), H5P_DEFAULT,
              raw.data) < 0) {
    setReason(reason, withLibraryReason("cannot be read from " + where(filePath_, name_)));
    return false;
  }
  return true;
}

// Fetches one chunk as stored, under the lock, then undoes its filters in memory that belongs to
// the calling thread. It relies on what openPatterns established: one pattern per chunk, known
// filters and elements that need no byte swap.
bool Hdf5PatternDataset::readStoredChunk(int64_t index, cv::Mat& raw, std::string* reason) const {
  // The thread's buffers: the chunk as stored, and one intermediate stage of the pipeline. They
  // grow to the largest stored chunk and are then reused.
  thread_local std::vector<unsigned char> stored, scratch;
  uint32_t skipped = 0;  // bit i: filter i was not applied to this chunk (an optional filter
                         // that could not shrink it)
  size_t storedBytes = 0;
  {
    Lock lock(hdf5Mutex());
    H5Eclear2(H5E_DEFAULT);
    // Offsets count elements, not chunks; with one pattern per chunk, (index, 0, 0) is the corner
    // of the wanted chunk.
    const hsize_t offset[3] = {static_cast<hsize_t>(index), 0, 0};
    hsize_t bytes = 0;
    // A chunk never written has no storage (readThroughLibrary says so); one whose size the
    // library cannot tell is left to it too.
    if (H5Dget_chunk_storage_size(dataset_.id(), offset, &bytes) < 0 || bytes == 0)
      return readThroughLibrary(index, raw, reason);
    storedBytes = static_cast<size_t>(bytes);
    // Compression that grows a pattern grows it by a fraction of a percent (zlib), and an
    // optional filter that cannot shrink a chunk is skipped; more is a damaged index.
    if (storedBytes > 2 * patternBytes_ + 65536) {
      // For a uint8 pattern of 480 x 640 the limit is 2 * 307200 + 65536 = 679936 bytes. The
      // refusal comes before the buffer is grown to the claimed size.
      setReason(reason, "cannot be read from " + where(filePath_, name_) + ": its stored chunk " +
                            "claims " + std::to_string(storedBytes) + " bytes for a pattern of " +
                            std::to_string(patternBytes_));
      return false;
    }
    // At least a whole pattern must fit even when the chunk is smaller, because with three steps
    // this buffer is also an output: stored to scratch, scratch to stored, stored to raw.
    if (stored.size() < std::max(storedBytes, patternBytes_))
      stored.resize(std::max(storedBytes, patternBytes_));
    // Delivers the bytes as they lie in the file, without running any filter, and sets skipped to
    // the chunk's filter mask.
    if (H5Dread_chunk(dataset_.id(), H5P_DEFAULT, offset, &skipped, stored.data()) < 0) {
      setReason(reason, withLibraryReason("cannot be read from " + where(filePath_, name_)));
      return false;
    }
  }
  // The pipeline undone from its last step to its first, outside the lock. Every step but the
  // last writes into the other of the two buffers; the last writes into raw.
  int remaining = 0;
  // With filters shuffle and LZF and skipped = 2, bit 1 says LZF was not applied, so remaining is
  // 1 and unshuffling alone writes into raw.
  for (size_t i = 0; i < chunkFilters_.size(); ++i) remaining += !(skipped & (1u << i));
  // what is the verb that completes the sentence "its stored chunk does not ... to the N bytes of
  // a pattern".
  auto fail = [&](const char* what) {
    setReason(reason, "cannot be read from " + where(filePath_, name_) + ": its stored chunk (" +
                          std::to_string(storedBytes) + " bytes) does not " + what + " to the " +
                          std::to_string(patternBytes_) + " bytes of a pattern");
    return false;
  };
  if (remaining == 0) {
    // Every filter skipped (optional ones that could not shrink the chunk): stored as it is.
    if (storedBytes != patternBytes_) return fail("amount");
    std::memcpy(raw.data, stored.data(), patternBytes_);
    return true;
  }
  // A single step goes from stored straight into raw and needs no second buffer.
  if (remaining > 1 && scratch.size() < patternBytes_) scratch.resize(patternBytes_);
  // The addresses are taken after both resizes, since growing a vector can move its storage.
  unsigned char* buffers[2] = {stored.data(), scratch.data()};
  int current = 0;
  size_t bytes = storedBytes;
  for (size_t i = chunkFilters_.size(); i-- > 0;) {
    if (skipped & (1u << i)) continue;
    const ChunkFilter& step = chunkFilters_[i];
    const unsigned char* in = buffers[current];
    // With shuffle then deflate, the inflated bytes go to scratch while one step remains, and
    // unshuffling then writes to raw. Counting applied steps, not loop positions, keeps this right
    // when the first filters were skipped.
    unsigned char* out = --remaining == 0 ? raw.data : buffers[1 - current];
    switch (step.id) {
      case kFilterDeflate: {
        // n goes in as the room in out and comes back as the bytes written. A stream that ends
        // early still returns Z_OK, so the length has to be compared as well.
        uLongf n = static_cast<uLongf>(patternBytes_);
        if (uncompress(out, &n, in, static_cast<uLong>(bytes)) != Z_OK || n != patternBytes_)
          return fail("inflate (deflate)");
        break;
      }
      case kFilterLzf: {
        // lzf_decompress returns 0 on corrupt or oversized data and the length otherwise, so one
        // comparison covers failure and wrong size. The pointer is set here, because openPatterns
        // accepts LZF for own decoding when the function was found.
        const unsigned n = lzfDecompress_(in, static_cast<unsigned>(bytes), out,
                                          static_cast<unsigned>(patternBytes_));
        if (n != patternBytes_) return fail("decompress (LZF)");
        break;
      }
      case kFilterShuffle:
        // Shuffling keeps the length, so the input must already be a full pattern. This can fail
        // when unshuffling is the first step undone and bytes is still the stored size.
        if (bytes != patternBytes_) return fail("unshuffle");
        unshuffle(in, out, bytes, step.elementBytes);
        break;
      default:
        return fail("decode");
    }
    // Each case above has just ensured that its output is exactly one pattern long.
    bytes = patternBytes_;
    current = 1 - current;
  }
  return true;
}

}  // namespace hrstrain
