#include "support.h"

#include <fstream>
#include <sstream>

namespace brinvel::dbtest {

std::string dump_schema(const Connection& c) {
  std::ostringstream out;
  for (const auto& line : rows(c, "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name != "
                                  "'sqlite_sequence' ORDER BY name")) {
    // Only the first bar separates the fields, so an SQL text that itself contains "|" stays
    // whole.
    auto bar = line.find('|');
    std::string name = line.substr(0, bar);
    std::string sql = line.substr(bar + 1);
    bool autoinc = sql.find("AUTOINCREMENT") != std::string::npos;
    out << "table " << name << (autoinc ? " autoincrement" : "") << "\n";
    for (const auto& col : rows(c, "PRAGMA table_info(" + name + ")")) {
      // <null> defaults print as empty, as the golden file writes them.
      std::string s = col;
      for (size_t p; (p = s.find("<null>")) != std::string::npos;) s.replace(p, 6, "");
      out << "  col " << s << "\n";
    }
    std::vector<std::string> auto_lines, index_lines;
    for (const auto& idx : rows(c, "SELECT name, \"unique\", origin FROM pragma_index_list('" + name + "')")) {
      // The first and last bars bound the three fields: "idx_a|1|c" gives the name idx_a, unique 1
      // and origin c.
      auto a = idx.find('|'), b = idx.rfind('|');
      std::string iname = idx.substr(0, a), unique = idx.substr(a + 1, b - a - 1), origin = idx.substr(b + 1);
      std::string cols;
      // key = 1 leaves out the extra columns, such as the rowid, that index_xinfo also lists.
      for (const auto& ic : rows(c, "SELECT name, \"desc\" FROM pragma_index_xinfo('" + iname + "') WHERE key = 1 "
                                    "ORDER BY seqno")) {
        auto bar2 = ic.find('|');
        if (!cols.empty()) cols += ", ";
        cols += ic.substr(0, bar2);
        if (ic.substr(bar2 + 1) == "1") cols += " DESC";
      }
      // Origin "c" means a CREATE INDEX statement. The others come from constraints and have
      // generated names, so their lines give origin and columns instead.
      if (origin == "c") index_lines.push_back("  index " + iname + (unique == "1" ? " unique" : "") + " (" + cols + ")");
      else auto_lines.push_back("  autoindex " + origin + "(" + cols + ")");
    }
    std::sort(auto_lines.begin(), auto_lines.end(), [](const std::string& x, const std::string& y) {
      // pk before u, then by columns
      return x < y;
    });
    std::sort(index_lines.begin(), index_lines.end());
    for (const auto& l : auto_lines) out << l << "\n";
    for (const auto& l : index_lines) out << l << "\n";
  }
  return out.str();
}

std::string golden_schema() {
  // A file that cannot be opened gives an empty string, not an exception.
  std::ifstream in(std::string(BRINVEL_SOURCE_DIR) + "/tests/database/golden/schema_v54.txt");
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') out << line << "\n";
  return out.str();
}

}  // namespace brinvel::dbtest
