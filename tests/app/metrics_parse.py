"""Parses scrapes of tsdeck's /metrics with Prometheus' own parser and
prints what it understood, one line each, for the test to check:
    family NAME TYPE
    sample NAME LABEL=VALUE,... VALUE
(labels sorted by name; "-" for none). Each file given is one scrape; a
line "scrape N" starts each. Exit 3 when the parser is not installed, 1
when a scrape does not parse."""
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError as e:
    print(f"the Prometheus parser is missing ({e}): install python3-prometheus-client (scripts/setup.sh)",
          file=sys.stderr)
    sys.exit(3)

for n, path in enumerate(sys.argv[1:]):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    print(f"scrape {n}")
    try:
        for family in text_string_to_metric_families(text):
            print(f"family {family.name} {family.type}")
            for s in family.samples:
                labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items())) or "-"
                print(f"sample {s.name} {labels} {s.value!r}")
    except Exception as e:  # the parser's own complaint, whatever its type
        print(f"{path} does not parse: {e}", file=sys.stderr)
        sys.exit(1)
