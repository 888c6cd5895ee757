-- The SQL that bench/real_programs.sh runs in sqlite3 on a fresh database
-- file. __ROWS__ is replaced by the number of items (300,000; 30,000 with
-- --quick). Every value is derived from the row numbers by integer
-- arithmetic (no random()), so the printed answers are the same under every
-- allocator and are compared with sqlite-<rows>.expected.
--
-- The page cache is large enough to hold the whole database and the sorters
-- and temporary tables stay in memory, so that sqlite's memory comes from the
-- allocator under test rather than from the kernel's file cache; no fsync
-- (synchronous off), so that the disk's flush time is not measured.
.bail on
.headers off
.mode list
.separator |
PRAGMA synchronous = OFF;
PRAGMA cache_size = -262144;
PRAGMA temp_store = MEMORY;

CREATE TABLE grp(g INTEGER PRIMARY KEY, label TEXT NOT NULL, weight INTEGER NOT NULL);
WITH RECURSIVE s(g) AS (SELECT 0 UNION ALL SELECT g + 1 FROM s WHERE g < 999)
INSERT INTO grp SELECT g, printf('group-%04d', g), (g * 37) % 101 + 1 FROM s;

-- Names and notes of varying length: 10 to 49 and 4 to 123 bytes.
CREATE TABLE item(id INTEGER PRIMARY KEY, g INTEGER NOT NULL, v INTEGER NOT NULL,
                  name TEXT NOT NULL, note TEXT NOT NULL);
BEGIN;
WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < __ROWS__)
INSERT INTO item
SELECT i, (i * 7919) % 1000, (i * 2654435761) % 1000003,
       substr(printf('item-%08d-%x-%x', i, (i * 40503) % 65536, (i * 69069) % 1048576)
              || printf('%015d', i * 31), 1, 10 + i % 40),
       substr(replace(hex(zeroblob(64)), '00', char(97 + i % 26, 98 + i % 23)), 1, 4 + (i * 13) % 120)
FROM s;
COMMIT;

CREATE TABLE tag(item_id INTEGER NOT NULL, tag TEXT NOT NULL);
INSERT INTO tag SELECT id, 't' || (id % 97) FROM item WHERE id % 3 = 0;
INSERT INTO tag SELECT id, 'u' || (v % 13) FROM item WHERE id % 5 = 1;

CREATE INDEX item_g_v ON item(g, v);
CREATE INDEX item_name ON item(name);
CREATE INDEX tag_tag ON tag(tag, item_id);
CREATE INDEX tag_item ON tag(item_id);

SELECT 'q1', count(*), sum(v), min(v), max(v), total(length(name)), total(length(note)) FROM item;
SELECT 'q2', count(*), count(DISTINCT tag) FROM tag;

-- Join and GROUP BY, ordered by an aggregate.
SELECT 'q3', grp.label, count(*), sum(item.v), round(avg(length(item.note)), 3)
FROM item JOIN grp USING (g)
GROUP BY g ORDER BY sum(item.v) DESC, g LIMIT 8;

-- A sort of every row on expressions no index covers.
SELECT 'q4', id, v, name FROM item ORDER BY length(note) DESC, name DESC LIMIT 5 OFFSET __ROWS__ / 6;
SELECT 'q5', sum(rn * (id % 1000)) FROM (SELECT id, row_number() OVER (ORDER BY v DESC, id) AS rn FROM item);

-- Three-way join, filtered on the small table.
SELECT 'q6', t.tag, count(*), sum(i.v)
FROM tag t JOIN item i ON i.id = t.item_id JOIN grp ON grp.g = i.g
WHERE grp.weight > 50
GROUP BY t.tag ORDER BY count(*) DESC, t.tag LIMIT 8;

-- Correlated subqueries through the (g, v) index, and a GROUP BY on text.
SELECT 'q7', count(*) FROM grp WHERE (SELECT max(v) FROM item WHERE item.g = grp.g) > 999000;
SELECT 'q8', count(DISTINCT substr(name, 6, 5)), count(DISTINCT note) FROM item;
SELECT 'q9', substr(name, 1, 9) AS k, count(*) FROM item GROUP BY k ORDER BY count(*) DESC, k LIMIT 3;

-- Updates that grow rows, and deletes.
UPDATE item SET v = (v * 31 + g) % 1000003, note = note || '-updated-' || g WHERE g % 5 = 0;
SELECT 'q10', changes();
DELETE FROM item WHERE v % 7 = 3;
SELECT 'q11', changes();
DELETE FROM tag WHERE item_id NOT IN (SELECT id FROM item);
SELECT 'q12', changes();

SELECT 'q13', count(*), sum(v), total(length(note)) FROM item;
SELECT 'q14', grp.label, count(*), sum(item.v)
FROM item JOIN grp USING (g)
GROUP BY g ORDER BY count(*), g LIMIT 5;
SELECT 'q15', t.tag, count(*) FROM tag t JOIN item i ON i.id = t.item_id
GROUP BY t.tag ORDER BY count(*) DESC, t.tag LIMIT 5;
PRAGMA integrity_check;
