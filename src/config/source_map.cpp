// The map from offsets of the preprocessed text back to files, lines and columns.
#include "config/source_map.h"

#include <algorithm>
#include <string_view>

namespace veltrane {

// Offsets must come in ascending order, because find searches the pieces by halving. The column is
// counted from 0 here; find adds the 1.
void SourceMap::add(std::size_t offset, const std::string& file, std::int32_t line, std::size_t column) {
  // The same file comes back after each include it holds; look from the newest.
  std::size_t index = files_.size();
  for (std::size_t k = files_.size(); k-- > 0;) {
    if (files_[k] == file) {
      index = k;
      break;
    }
  }
  if (index == files_.size()) files_.push_back(file);
  // Two pieces at offset 120 leave just the later one, so no two neighbours share an offset.
  if (!pieces_.empty() && pieces_.back().offset == offset) pieces_.pop_back();  // an empty piece before
  pieces_.push_back({offset, static_cast<std::uint32_t>(index), line, column});
}

std::optional<SourceMap::Place> SourceMap::find(std::size_t offset) const {
  if (pieces_.empty()) return std::nullopt;
  // This finds the first piece that starts beyond the offset; the one before it holds the offset.
  // With pieces at 0, 40 and 90, offset 60 belongs to the piece at 40.
  auto after = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                                [](std::size_t o, const Piece& p) { return o < p.offset; });
  const Piece& p = after == pieces_.begin() ? pieces_.front() : *std::prev(after);
  std::size_t into = offset >= p.offset ? offset - p.offset : 0;
  // Line stays that of the piece, however far in the offset lies: 20 bytes into a piece with
  // column 4 gives column 25.
  return Place{files_[p.file], p.line, static_cast<std::int64_t>(p.column + into + 1)};
}

// Without a map, or with an empty one, lines are counted in the text itself and the file stays
// empty.
SourceMap::Place FindPlace(std::string_view text, std::size_t offset, const SourceMap* map) {
  if (map != nullptr) {
    if (auto place = map->find(offset)) return *place;
  }
  std::int32_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return {{}, line, static_cast<std::int64_t>(offset - lineStart + 1)};
}

std::string DescribePosition(std::string_view text, std::size_t offset, const SourceMap* map) {
  SourceMap::Place place = FindPlace(text, offset, map);
  std::string out = "line " + std::to_string(place.line) + ", column " + std::to_string(place.column);
  if (!place.file.empty()) out += " of file " + place.file;
  return out;
}

}  // namespace veltrane
