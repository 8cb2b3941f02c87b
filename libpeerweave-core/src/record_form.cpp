#include "libpeerweave-core/record_form.hpp"

#include <vector>

namespace libpeerweave {

std::string pretty_record(std::string_view s) {
  std::string out;
  int level = 0;
  bool in_text = false;
  // For each open brace or bracket: whether it holds anything (an empty one stays inline).
  std::vector<bool> has_items;
  auto newline = [&] { out += '\n' + std::string(static_cast<std::size_t>(level) * 4, ' '); };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_text) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) out += s[++i];
      else if (c == '"') in_text = false;
      continue;
    }
    switch (c) {
      case '"':
        in_text = true;
        out += c;
        break;
      case '{':
      case '[': {
        std::size_t j = i + 1;
        while (j < s.size() && s[j] == ' ') ++j;
        bool empty = j < s.size() && (s[j] == '}' || s[j] == ']');
        if (empty) {
          out += c;
          out += s[j];
          i = j;
          break;
        }
        out += c;
        ++level;
        newline();
        if (c == '{') i = j - 1;  // drop the space after "{"
        break;
      }
      case '}':
      case ']':
        // "a, b }" and "[a, b]": close the last item with a comma.
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += ',';
        --level;
        newline();
        out += c;
        break;
      case ',':
        if (level > 0) {
          out += ',';
          newline();
          while (i + 1 < s.size() && s[i + 1] == ' ') ++i;
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace libpeerweave
