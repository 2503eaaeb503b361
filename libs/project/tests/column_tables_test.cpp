// The records' column tables: held against the schema text, and the statements derived
// from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ov/project/columns.hpp"
#include "ov/project/schema.hpp"
#include "temp_dir.hpp"

using namespace ov_core::storage;

namespace {

// Columns of the schema that no record carries: the order of undone entries is kept by the
// undo machinery itself.
const std::map<std::string, std::vector<std::string>, std::less<>> kSchemaOnly = {
    {"history_entries", {"undone_order"}},
};

// Column names of a table in the order the schema declares them (cid), less those listed in
// kSchemaOnly. A table that doesn't exist gives no rows and no error, so the result is empty and
// the caller has to check for that.
std::vector<std::string> schema_columns(Connection& conn, std::string_view table) {
  std::vector<SqlValue> params{sql_text(std::string(table))};
  auto names = conn.query_all<std::string>("SELECT name FROM pragma_table_info(?1) ORDER BY cid", params,
                                           [](const Row& r) { return r.text(0); });
  EXPECT_TRUE(names.has_value());
  std::vector<std::string> out;
  auto skip = kSchemaOnly.find(table);
  // A failed query has already been reported above; going on with an empty list avoids reading a
  // result that isn't there.
  for (auto& n : names.value_or(std::vector<std::string>{})) {
    if (skip != kSchemaOnly.end() && std::find(skip->second.begin(), skip->second.end(), n) != skip->second.end())
      continue;
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

TEST(ColumnTables, EachTableMatchesTheSchemaColumnForColumn) {
  ov_test::TempDir dir;
  auto conn = Connection::open(dir / "project.db");
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(init_schema(*conn).has_value());
  size_t tables = 0;
  // TabledRecords is a tuple with one record of each type. Unpacking it gives check one argument
  // per type, and the fold runs it on each in turn; only the type of the argument is used.
  std::apply(
      [&](auto... records) {
        auto check = [&](auto record) {
          using R = decltype(record);
          const std::string_view table = ColumnTable<R>::name;
          const auto schema = schema_columns(*conn, table);
          EXPECT_FALSE(schema.empty()) << "no table " << table;
          std::vector<std::string> mapped;
          for (auto name : column_names<R>()) mapped.emplace_back(name);
          // Vectors are equal only with the same names in the same order, so a column added in the
          // middle of the schema but at the end of the record's table fails here.
          EXPECT_EQ(mapped, schema) << table;
          ++tables;
        };
        (check(records), ...);
      },
      TabledRecords{});
  // Changes with TabledRecords: a record type added or removed there needs this number changed
  // too, and a type dropped by mistake is noticed.
  EXPECT_EQ(tables, 15u);
}

TEST(ColumnTables, StatementsFollowTheTables) {
  EXPECT_EQ(insert_sql<ov_core::model::BinBatch>().text(),
            "INSERT INTO bin_batches (id, label, created_by_json, created_at) VALUES (?1, ?2, ?3, ?4)");
  // The sequence number is the database's to assign.
  EXPECT_EQ(insert_sql<ov_core::model::HistoryEntry>().text(),
            "INSERT INTO history_entries (id, undo_batch_id, actor_json, command_name, summary, forward_json, "
            "inverse_json, reverted, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  // One value for each of the nine placeholders above; the sequence number is left out of both.
  EXPECT_EQ(column_values(ov_core::model::HistoryEntry{}).size(), 9u);
  // The extra parentheses keep the macro from splitting its arguments at the comma between the
  // template arguments.
  EXPECT_EQ((select_sql<ov_core::model::Marker, "WHERE timeline_id = ?1">().text()),
            "SELECT id, timeline_id, frame, label, color, created_at FROM markers WHERE timeline_id = ?1");
  // Here the tail is the table's alias and the third argument is put before each column name, as a
  // join needs.
  EXPECT_EQ((select_sql<ov_core::model::GraphEdge, "e", "e.">().text()),
            "SELECT e.id, e.from_node, e.from_port, e.to_node, e.to_port FROM graph_edges e");
  const std::string jobs(insert_sql<ov_core::model::AsyncJob>().text());
  // Sixteen placeholders, so the numbering is also checked past one digit.
  EXPECT_NE(jobs.find("VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)"),
            std::string::npos)
      << jobs;
}
