// Micro benchmarks of the SQL scanners on a typical statement, a long one and
// a pathological run of dashes, with warm (reused) output buffers as the
// profile decoding uses them.
#include <benchmark/benchmark.h>

#include <string>

#include "utils/sql.h"

namespace {

// About 300 bytes: literals, numbers, placeholders and comments.
const std::string& TypicalSql() {
  static const std::string sql =
      "/* orders by customer */ SELECT o.id, o.total, c.name FROM orders o "
      "JOIN customers c ON c.id = o.customer_id WHERE o.status = 'shipped' "
      "AND o.created_at >= %(since)s AND o.total > 100.50 AND c.region IN "
      "('EU', 'US', 'APAC') -- newest first\nAND o.id <> ? ORDER BY o.created_at "
      "DESC LIMIT 50 OFFSET %(offset)s";
  return sql;
}

// About 8 KiB: a multi-row insert with literals of every kind.
const std::string& LongSql() {
  static const std::string sql = [] {
    std::string s = "INSERT INTO events (id, kind, payload, score, at) VALUES ";
    for (int row = 0; s.size() < 8 * 1024; ++row) {
      s += "(" + std::to_string(row) + ", 'click', '{\"x\": 1, \"y\": 2}', -1.5E3, %s), ";
    }
    s += "(0, 'end', '', 0, ?)";
    return s;
  }();
  return sql;
}

const std::string& Dashes() {
  static const std::string sql = std::string(8 * 1024, '-') + " ?";
  return sql;
}

void BoundScan(benchmark::State& state, const std::string& sql) {
  halvoren::utils::SQLBoundParameters out;
  for (auto _ : state) {
    halvoren::utils::ParseSQLBoundParameter(sql, out);
    benchmark::DoNotOptimize(out.builder.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sql.size()));
}

void InlineScan(benchmark::State& state, const std::string& sql) {
  std::string out;
  for (auto _ : state) {
    halvoren::utils::ParseSQLInlineParameter(sql, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sql.size()));
}

void BM_SqlBoundTypical(benchmark::State& state) { BoundScan(state, TypicalSql()); }
void BM_SqlInlineTypical(benchmark::State& state) { InlineScan(state, TypicalSql()); }
void BM_SqlBoundLong(benchmark::State& state) { BoundScan(state, LongSql()); }
void BM_SqlInlineLong(benchmark::State& state) { InlineScan(state, LongSql()); }
void BM_SqlBoundDashes(benchmark::State& state) { BoundScan(state, Dashes()); }
void BM_SqlInlineDashes(benchmark::State& state) { InlineScan(state, Dashes()); }

BENCHMARK(BM_SqlBoundTypical);
BENCHMARK(BM_SqlInlineTypical);
BENCHMARK(BM_SqlBoundLong);
BENCHMARK(BM_SqlInlineLong);
BENCHMARK(BM_SqlBoundDashes);
BENCHMARK(BM_SqlInlineDashes);

}  // namespace
