#pragma once

#include "util/result.hpp"

#include <string_view>

namespace workflow {

// Whether `result`, what the commands left in a file that was shown to them with its staged
// content `staged` while the user's version `unstaged` was hidden, holds any of the changes that
// make `unstaged` differ from `staged`: something (an editor saving its buffer, a command that
// read a copy from elsewhere) brought hidden work back, and staging `result` would commit it.
//
// Judged change by change, on lines: an unstaged change that adds lines is held when a change
// from `staged` to `result` at the same place adds those lines in a row, or lines that contain
// each of them where the staged text did not (typing went on inside them); one that only removes
// lines, when a change at the same place removes them and puts nothing in their stead. Changes
// of blank lines alone are not judged, since formatters add and remove those on their own.
// A formatter that makes exactly the user's unstaged change at the same place counts as holding
// it: the bytes alone cannot tell the two apart, and the safe answer is to stage neither.
// Error: the library's, when the texts cannot be compared.
util::Result<bool> holds_hidden_changes(std::string_view staged, std::string_view unstaged, std::string_view result);

}  // namespace workflow
