#!/usr/bin/python3
"""Writes the reference BSON files of testdata/bson/ with python3-bson
(the bson package of pymongo, as Debian packages it).

values.bson: every kind a JSON value has, keys in byte order at every level,
so that encoding the same value must give the same bytes.
foreign.bson: element types that JSON values do not have (ObjectId,
date-times, an int64 that fits 32 bits, binary, a regular expression), as
another writer produces them.

Run from the repository root: tools/gen_bson_reference.py
"""
import datetime
import pathlib

import bson
from bson.binary import Binary
from bson.int64 import Int64
from bson.objectid import ObjectId
from bson.regex import Regex


def sorted_keys(value):
    if isinstance(value, dict):
        return {key: sorted_keys(value[key]) for key in sorted(value)}
    if isinstance(value, list):
        return [sorted_keys(item) for item in value]
    return value


VALUES = sorted_keys({
    "": "empty key",
    "array": [1, "two", 3.5, None, True, [], {}],
    "bool_false": False,
    "bool_true": True,
    "double": 0.1,
    "double_big": 1e300,
    "double_negative_zero": -0.0,
    "double_tiny": 5e-324,
    "int32_max": 2147483647,
    "int32_min": -2147483648,
    "int64_above": 2147483648,
    "int64_below": -2147483649,
    "int64_max": 9223372036854775807,
    "int64_min": -9223372036854775808,
    "null": None,
    "object": {"a": {"b": {"c": [], "d": "deep"}}, "list": [{"x": 1}, {"x": 2}]},
    "string": "caf\u00e9 \U0001F600",
    "string_empty": "",
    "\u00e9": 1,
})

UTC = datetime.timezone.utc
FOREIGN = {
    "oid": ObjectId("0123456789abcdef01234567"),
    "date": datetime.datetime.fromtimestamp(1700000000, UTC) + datetime.timedelta(milliseconds=999),
    "date_negative": datetime.datetime(1969, 12, 31, 23, 59, 58, 500000, tzinfo=UTC),
    "small_int64": Int64(5),
    "inner": {"x": 1, "re": Regex("a+"), "y": 2},
    "z": 3,
    "blob": Binary(b"\x00\x01"),
    "after": "not read",
}


def main():
    folder = pathlib.Path(__file__).resolve().parent.parent / "testdata" / "bson"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "values.bson").write_bytes(bson.encode(VALUES))
    (folder / "foreign.bson").write_bytes(bson.encode(FOREIGN))


if __name__ == "__main__":
    main()
