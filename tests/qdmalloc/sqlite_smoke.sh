#!/usr/bin/env bash
# sqlite3 on the preloaded allocator: a table filled by a recursive CTE,
# indexed, queried and updated; the answers are checked line by line.
# Usage: sqlite_smoke.sh LIBQDMALLOC
set -euo pipefail
library=$1
if ! command -v sqlite3 >/dev/null; then
  echo "sqlite3 is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi
# Each answer follows from the script: ids 1..20000 sum to 200010000; k
# takes 1000 values, 20 rows each; v holds 10 + id % 200 digits, doubled
# where k < 500 (10000 rows), so the longest is 2 * 209 and the shortest 10.
expected='20000|200010000
1000
418|10
10000
2000
10000'
actual=$(LD_PRELOAD=$library QDMALLOC_OPTIONS=stats=1 sqlite3 :memory: 2>stats.err <<'SQL'
CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, v TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
  INSERT INTO t SELECT i, i % 1000, printf('%0*d', 10 + i % 200, i) FROM n;
CREATE INDEX t_k ON t(k);
SELECT count(*), sum(id) FROM t;
SELECT count(DISTINCT k) FROM t;
UPDATE t SET v = v || v WHERE k < 500;
SELECT max(length(v)), min(length(v)) FROM t;
SELECT count(*) FROM t WHERE length(v) = 2 * (10 + id % 200);
UPDATE t SET k = k + 1;
SELECT count(*) FROM t WHERE k BETWEEN 1 AND 100;
DELETE FROM t WHERE k > 500;
SELECT count(*) FROM t;
SQL
)
stats=$(cat stats.err)
rm -f stats.err
if [ "$actual" != "$expected" ]; then
  printf 'sqlite3 answered:\n%s\nexpected:\n%s\n' "$actual" "$expected" >&2
  exit 1
fi
# The summary shows the program's calls went to the library.
if ! grep -Eq 'calls malloc [1-9][0-9]{3,}' <<<"$stats"; then
  printf 'no summary with the calls of sqlite3:\n%s\n' "$stats" >&2
  exit 1
fi
echo "sqlite3 on libqdmalloc: ok"
