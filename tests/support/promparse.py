#!/usr/bin/python3
"""Reads a metrics page in the Prometheus text format on stdin and prints it as JSON:
{"families": {name: type}, "samples": [{"name", "labels", "value"}]}. Exits 1 when the parser refuses it."""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    families = list(text_string_to_metric_families(sys.stdin.read()))
except Exception as error:  # the parser raises ValueError and others on malformed text
    print(f"{type(error).__name__}: {error}", file=sys.stderr)
    sys.exit(1)
out = {"families": {}, "samples": []}
for family in families:
    out["families"][family.name] = family.type
    for sample in family.samples:
        value = sample.value if math.isfinite(sample.value) else str(sample.value)
        out["samples"].append({"name": sample.name, "labels": sample.labels, "value": value})
print(json.dumps(out))
