// The two producers of the transfer layer: a file read in pieces (with the LF to CR LF
// conversion of ASCII downloads) and a lazy listing drained in batches of lines.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "quaywire/channels/simple_producer.hpp"
#include "quaywire/filesystems/file.hpp"
#include "quaywire/filesystems/listing.hpp"

namespace quaywire {

// Reads `file` from its current position. Does not close it: the data channel owns it as its
// `file_obj`. A read failure throws detail::FileReadWriteError.
class FileProducer : public producer {
 public:
  // Bytes read from the file per more(). Written before serving starts.
  static inline std::size_t buffer_size = 65536;

  // `type` "a" converts line ends on hosts whose line end is LF; "i" sends the bytes as they are.
  FileProducer(std::shared_ptr<File> file, std::string type);

  virtual std::string _posix_ascii_data_wrapper(std::string chunk);
  std::string more() override;

  std::shared_ptr<File> file;
  std::string type;

 protected:
  bool _prev_chunk_endswith_cr = false;
  bool _data_wrapper = false;
};

// Joins up to `loops` lines of `iterator` per more(); whatever the iterator throws passes on.
class BufferedIteratorProducer : public producer {
 public:
  // Lines taken per more(). Written before serving starts.
  static inline std::size_t loops = 20;

  explicit BufferedIteratorProducer(std::unique_ptr<LineIterator> iterator);

  std::string more() override;

  std::unique_ptr<LineIterator> iterator;
};

}  // namespace quaywire
