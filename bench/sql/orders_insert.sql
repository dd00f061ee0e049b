-- pgbench transaction: one order registered per commit, the statement the service's committers
-- send but with a single row, into a copy of the service's orders table. The goods are those of
-- bench/http/orders_post.lua as the registry encodes them (electric kettle 700, cable 300).
-- A random 15-digit number: a repeat is as unlikely as it is harmless (ON CONFLICT).
\set n random(100000000000000, 999999999999999)
INSERT INTO orders (number, goods)
VALUES (:n::text::bytea,
        '\x0f000000656c656374726963206b6574746c6500002f44050000006361626c6500009643'::bytea)
ON CONFLICT (number_key) DO NOTHING RETURNING number;
