// FileProducer and BufferedIteratorProducer.
#include "quaywire/handlers/producers.hpp"

#include <system_error>
#include <utility>

#include "quaywire/handlers/dtp_handler.hpp"

namespace quaywire {

FileProducer::FileProducer(std::shared_ptr<File> file_, std::string type_)
    : file(std::move(file_)),
      type(std::move(type_)),
      _data_wrapper(type == "a" && kHostLineEndIsLF) {}

std::string FileProducer::_posix_ascii_data_wrapper(std::string chunk) {
  std::size_t pos = 0;
  // That LF completes the CR LF pair that ended the previous piece.
  if (_prev_chunk_endswith_cr && !chunk.empty() && chunk.front() == '\n') pos = 1;
  std::string out;
  out.reserve(chunk.size() + chunk.size() / 8 + 1);
  out.append(chunk, 0, pos);
  while (pos < chunk.size()) {
    const std::size_t lf = chunk.find('\n', pos);
    if (lf == std::string::npos) {
      out.append(chunk, pos, std::string::npos);
      break;
    }
    out.append(chunk, pos, lf - pos);
    // At position 0 the byte before is the previous piece's last one, known not to be CR here.
    if (lf == 0 || chunk[lf - 1] != CR_BYTE) out += CR_BYTE;
    out += '\n';
    pos = lf + 1;
  }
  _prev_chunk_endswith_cr = !out.empty() && out.back() == CR_BYTE;
  return out;
}

std::string FileProducer::more() {
  std::string data;
  try {
    data = file->read(buffer_size);
  } catch (const std::system_error& err) {
    throw detail::FileReadWriteError(err);
  }
  if (_data_wrapper) return _posix_ascii_data_wrapper(std::move(data));
  return data;
}

BufferedIteratorProducer::BufferedIteratorProducer(std::unique_ptr<LineIterator> iterator_)
    : iterator(std::move(iterator_)) {}

std::string BufferedIteratorProducer::more() {
  std::string out;
  for (std::size_t i = 0; i < loops; ++i) {
    std::optional<std::string> line = iterator->next();
    if (!line) break;
    out += *line;
  }
  return out;
}

}  // namespace quaywire
