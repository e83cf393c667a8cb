// Where each stretch of the preprocessed configuration text came from: file, line, column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

// The preprocessor joins the lines of a file and of the files it includes into one line, so
// positions in its output mean nothing to the operator. The map keeps, for each piece it
// joined, the output offset, the file and the line and column the piece started at.
class SourceMap {
 public:
  struct Place {
    std::string file;       // the path as the preprocessor was given it
    std::int32_t line = 0;  // from 1
    std::int64_t column = 0;  // from 1, in bytes (a tab is one byte)
  };

  // Records that the output from offset on comes from line and column (from 0) of file.
  // Pieces are added in output order; an empty piece need not be added.
  void add(std::size_t offset, const std::string& file, std::int32_t line, std::size_t column);

  // The place of the byte at offset. An offset past the last piece's start counts on in that
  // piece's line, so the end of the text is just after its last byte. Nothing when the map
  // is empty.
  std::optional<Place> find(std::size_t offset) const;

  bool empty() const { return pieces_.empty(); }

 private:
  struct Piece {
    std::size_t offset;
    std::uint32_t file;
    std::int32_t line;
    std::size_t column;
  };
  std::vector<std::string> files_;
  std::vector<Piece> pieces_;
};

// The place of the byte at offset of text: from the map when it has pieces, else counted in
// the text itself, with an empty file.
SourceMap::Place FindPlace(std::string_view text, std::size_t offset, const SourceMap* map);

// "line L, column C of file F" for the byte at offset of text, or "line L, column C" when
// the place has no file.
std::string DescribePosition(std::string_view text, std::size_t offset, const SourceMap* map);

}  // namespace veltrane
