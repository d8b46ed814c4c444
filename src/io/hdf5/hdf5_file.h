#pragma once
// A small owning layer over the HDF5 C library, for reading pattern containers.
//
// Why a layer of its own: the HDF5 C API hands out integer handles that must be closed by the
// right function, reports failures on a global error stack that it prints to standard error by
// default, and (as Debian builds it) is not thread-safe. This layer
//   - closes every handle it opens (Hdf5Handle),
//   - silences the automatic printing and turns failures into sentences that name the file, the
//     dataset and the field, with the library's own innermost reason appended,
//   - serialises every call into the library through one process-wide mutex (hdf5Mutex()),
//   - registers the directory of Debian's filter plugins (hdf5-plugin-lzf) so that LZF-compressed
//     containers open without the user setting HDF5_PLUGIN_PATH,
//   - reads patterns one at a time, never a whole container, and keeps the time a pattern read
//     holds the lock short (see Hdf5PatternDataset::read): an uncompressed pattern is one plain
//     read from the file into the caller's buffer; a compressed pattern stored one per chunk
//     (H5OINA's LZF, gzip with or without shuffle) is read from the file as its stored bytes
//     under the lock and decompressed after it is released, so threads decompress at once.
//
// Dataset paths are relative to the file's root, components separated by '/', and may contain
// spaces ("Scan 1/EBSD/Header/Pattern Width").

#include <hdf5.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace hrstrain {

// The one lock every call into the HDF5 library takes (the Debian library is built without its
// thread-safety option, so two threads must never be inside it at once).
std::recursive_mutex& hdf5Mutex();

// Prepares the library once per process: no automatic error printing, the plugin directory of
// Debian's filter packages appended to the plugin search path. Every Hdf5File::open calls it.
void initialiseHdf5();

// True when an HDF5 filter (32000 = LZF) can be used by this process's library (it is
// registered or its plugin can be loaded).
bool hdf5FilterAvailable(int filterId);

// An HDF5 identifier that is closed (with the function its kind needs) when the handle dies.
class Hdf5Handle {
 public:
  Hdf5Handle() = default;
  explicit Hdf5Handle(hid_t id) : id_(id) {}
  ~Hdf5Handle() { reset(); }
  Hdf5Handle(Hdf5Handle&& other) noexcept : id_(other.id_) { other.id_ = -1; }
  Hdf5Handle& operator=(Hdf5Handle&& other) noexcept;
  Hdf5Handle(const Hdf5Handle&) = delete;
  Hdf5Handle& operator=(const Hdf5Handle&) = delete;

  hid_t id() const { return id_; }
  bool valid() const { return id_ >= 0; }
  void reset();

 private:
  hid_t id_ = -1;
};

// The shape, element kind and storage of a dataset, as the file declares them. Nothing here is
// trusted for an allocation until checkExtent has compared it with what the file stores.
struct Hdf5DatasetInfo {
  std::vector<int64_t> dims;   // dataspace extent, slowest first; empty for a scalar
  H5T_class_t typeClass = H5T_NO_CLASS;
  size_t typeSize = 0;         // bytes per element in the file
  bool isSigned = false;       // integers (and the integer base of an enum) only
  bool bigEndian = false;
  H5D_layout_t layout = H5D_LAYOUT_ERROR;
  bool filtered = false;       // chunked with at least one filter (compressed, shuffled, ...)
  int64_t storedBytes = 0;     // bytes the file allocates for the data (H5Dget_storage_size)
  // Elements in the extent; -1 when the product of the dimensions does not fit in 63 bits
  // (2^40 x 2^40 declared), so that no caller mistakes an overflow for "empty".
  int64_t elementCount() const;
};

// The largest pattern accepted, in pixels (8192 x 8192: beyond every EBSD camera made; it bounds
// the one pattern buffer a read allocates, whatever a file declares).
constexpr int64_t kMaxPatternPixels = int64_t(8192) * 8192;

// One pattern stack: a 3-D dataset (points, height, width) of uint8, uint16, int16 or float32.
class Hdf5PatternDataset;

// An open HDF5 file, read-only. All methods are thread-safe (they take hdf5Mutex()).
class Hdf5File : public std::enable_shared_from_this<Hdf5File> {
 public:
  // Opens path read-only. nullptr with a reason ("'x.h5' is not an HDF5 file", "cannot open
  // 'x.h5': <library reason>") on failure.
  static std::shared_ptr<Hdf5File> open(const std::string& path, std::string* reason);
  // True when path is an HDF5 file (checks the signature only; no error output, no throw).
  static bool isHdf5(const std::string& path);

  ~Hdf5File();
  Hdf5File(const Hdf5File&) = delete;
  Hdf5File& operator=(const Hdf5File&) = delete;

  const std::string& path() const { return path_; }

  // True when every component of objectPath exists (a group or a dataset).
  bool exists(const std::string& objectPath) const;
  bool isGroup(const std::string& objectPath) const;
  bool isDataset(const std::string& objectPath) const;
  // Names of the links directly inside a group ("" = the root), in the file's name order.
  std::vector<std::string> children(const std::string& groupPath) const;

  // Shape and type of a dataset; false with a reason naming file and dataset.
  bool datasetInfo(const std::string& dataset, Hdf5DatasetInfo* info, std::string* reason) const;

  // Bytes of the file on disk (0 when the library cannot tell).
  int64_t fileBytes() const;

  // Checks a dataset's declared extent before anything is allocated for it: the element count
  // must not overflow and must be at most maxElements, the data must be stored (a dataset
  // declared but never written, or an uncompressed one whose storage is smaller than its
  // extent, is refused), and every source file and dataset of a virtual dataset must exist.
  // False with a reason naming the file, the dataset and both figures.
  bool checkExtent(const std::string& dataset, const Hdf5DatasetInfo& info, int64_t maxElements,
                   std::string* reason) const;

  // Scalar reads: the dataset must hold exactly one element (scalar, (1,) or (1, 1)) of any
  // integer or floating-point type, either byte order; the library converts. Strings: fixed or
  // variable length, the first element of a (1,) array also accepted; trailing NULs and spaces
  // are dropped.
  bool readDouble(const std::string& dataset, double* value, std::string* reason) const;
  bool readInt(const std::string& dataset, int64_t* value, std::string* reason) const;
  bool readString(const std::string& dataset, std::string* value, std::string* reason) const;
  // A string or numeric attribute of a dataset or group (string: as text; number: printed).
  bool readAttributeText(const std::string& object, const std::string& attribute,
                         std::string* value, std::string* reason) const;

  // Reads every element of a numeric dataset as double (per-point arrays: (points,), (points, 1)
  // or (points, k) row-major; a scalar is one value). Integers, floats of either byte order and
  // HDF5 enums over an integer (h5py's numpy booleans: FALSE = 0, TRUE = 1; the stored integer
  // is the value) are accepted. The library converts from the stored type in its own bounded
  // conversion buffer, so no second copy of the array is made. columns receives the extent of
  // the last dimension for 2-D datasets (1 otherwise). More than maxValues elements, or an
  // extent the file does not store (checkExtent), is refused before anything is allocated.
  bool readDoubles(const std::string& dataset, std::vector<double>* values, int64_t* columns,
                   int64_t maxValues, std::string* reason) const;

  // The same values as readDoubles, handed to visit in slices of whole rows of at most
  // kSliceElements values (first = index of the slice's first value, row-major), so that a
  // per-point array can go straight into its final place without a whole copy as doubles.
  // The extent is checked as readDoubles checks it before the first slice; visit returning
  // false stops the read (false is returned; the visitor sets the reason). visit runs under
  // hdf5Mutex() and must not call into this file.
  using DoubleSliceVisitor = std::function<bool(int64_t first, const double* values, int64_t n)>;
  static constexpr int64_t kSliceElements = 1 << 16;
  bool readDoubleSlices(const std::string& dataset, int64_t maxValues,
                        const DoubleSliceVisitor& visit, int64_t* columns,
                        std::string* reason) const;

  // Reads a 2-D numeric image dataset (height, width) into a CV_32F matrix. The extent must be
  // exactly height x width pixels (the caller's pattern size), checked before allocating.
  bool readImageFloat(const std::string& dataset, int height, int width, cv::Mat* image,
                      std::string* reason) const;

  // Opens a pattern stack. Refuses (with a reason naming the dataset) a dataset that is not
  // 3-D, has an unsupported element type, patterns larger than kMaxPatternPixels, no stored
  // data at all, missing virtual-dataset sources, or a filter this library cannot load.
  std::unique_ptr<Hdf5PatternDataset> openPatterns(const std::string& dataset,
                                                   std::string* reason) const;

  hid_t id() const { return file_.id(); }

 private:
  Hdf5File(std::string path, Hdf5Handle file) : path_(std::move(path)), file_(std::move(file)) {}
  // Opens a dataset and reads its one element as memType (caller holds the lock).
  bool readOne(const std::string& dataset, hid_t memType, void* value, std::string* reason) const;

  std::string path_;
  Hdf5Handle file_;
};

class Hdf5PatternDataset {
 public:
  int64_t count() const { return count_; }  // patterns stored (first dimension)
  int height() const { return height_; }
  int width() const { return width_; }
  int cvType() const { return cvType_; }    // CV_8U, CV_16U, CV_16S or CV_32F
  const std::string& name() const { return name_; }
  // Words for messages: "uint8", "int16 (LZF-compressed)", ...
  const std::string& description() const { return description_; }

  // Reads pattern `index` (0-based, < count()) into raw (height x width, cvType(); storage is
  // reused when it already has that size and type). Thread-safe: the file is read by one thread
  // at a time, a compressed chunk's decompression runs outside the lock. Per call nothing is
  // allocated once a thread's buffers have grown to the stored size of a chunk. False with a
  // reason naming the file, the dataset and the pattern on failure, and for a pattern that is
  // not data: its chunk was never written, or (float32) a pixel is NaN or infinite.
  bool read(int64_t index, cv::Mat& raw, std::string* reason) const;

  // True when patterns are read as stored chunks and decompressed outside the library's lock
  // (one pattern per chunk, filters deflate / shuffle / LZF only, little-endian elements).
  bool decompressesOutsideLock() const { return !chunkFilters_.empty(); }

  // One step of a chunk's filter pipeline as this class undoes it (in reverse order of writing).
  struct ChunkFilter {
    int id = 0;                 // HDF5 filter id: 1 deflate, 2 shuffle, 32000 LZF
    size_t elementBytes = 1;    // shuffle: bytes per element
  };

 private:
  friend class Hdf5File;
  // Reads through H5Dread (uncompressed data, or a pipeline or chunk shape this class does not
  // undo itself); caller holds the lock.
  bool readThroughLibrary(int64_t index, cv::Mat& raw, std::string* reason) const;
  // Reads pattern `index`'s chunk as stored and undoes its filters outside the lock.
  bool readStoredChunk(int64_t index, cv::Mat& raw, std::string* reason) const;
  std::shared_ptr<const Hdf5File> fileKeepAlive_;
  std::string filePath_;
  std::string name_;
  std::string description_;
  Hdf5Handle dataset_;
  Hdf5Handle fileSpace_;
  Hdf5Handle memSpace_;
  hid_t memType_ = -1;  // a predefined native type: not closed
  // Non-empty: the chunk pipeline, in the order it was applied when writing (the read path
  // undoes it from the back); bit i of a chunk's filter mask = step i was skipped for it.
  std::vector<ChunkFilter> chunkFilters_;
  size_t patternBytes_ = 0;   // height * width * element bytes
  // Chunked by whole patterns: patterns per chunk (a chunk never written is refused when read);
  // 0 otherwise.
  int64_t patternsPerChunk_ = 0;
  unsigned (*lzfDecompress_)(const void*, unsigned, void*, unsigned) = nullptr;
  int64_t count_ = 0;
  int height_ = 0, width_ = 0;
  int cvType_ = CV_8U;
};

// The innermost message of the HDF5 error stack of the calling thread ("" when empty), e.g.
// "can't open directory" or "required filter 'lzf' is not registered".
std::string hdf5LastError();

}  // namespace hrstrain
