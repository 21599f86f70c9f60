"""Parser for the report of the Karvo test kernel.

The test kernel writes lines "karvo-test-kernel: key=value" (and the bare
markers "start" and "done") on the serial console. parse() turns a console
log into a dict:

- every key maps to its value as text ("x0" -> "0x48000000");
- keys in LIST_KEYS always map to a list of values, in order (possibly empty);
- the markers map to True ("start", "done") when present;
- "chosen" maps to a dict of the /chosen properties: name -> value text
  (strings as text, 4- and 8-byte values as "0x..." hex numbers, anything
  else as "hex:" followed by its bytes, empty values as "");
- "chosen_lengths" maps each /chosen property's name to its length in bytes.

memory_map(), pci_functions() and config_tables() turn the list lines into
dicts of numbers.

Only the last run in the log counts (from its last "start" line), and other
console output around or before the report is ignored.
"""

PREFIX = "karvo-test-kernel: "
MARKERS = ("start", "done")
LIST_KEYS = ("config-table", "dtb-root-node", "mmap-descriptor", "pci-function")
CHOSEN_PREFIX = "chosen."
CHOSEN_LENGTH_PREFIX = "chosen-bytes."


def report_lines(text):
    """The report's own lines (prefix removed) of the last run in text."""
    lines = []
    for raw in text.splitlines():
        at = raw.find(PREFIX)
        if at < 0:
            continue
        line = raw[at + len(PREFIX):].rstrip("\r\n")
        if line == "start":
            lines = []
        lines.append(line)
    return lines


def parse(text):
    if isinstance(text, bytes):
        text = text.decode("utf-8", errors="surrogateescape")
    report = {key: [] for key in LIST_KEYS}
    report["chosen"] = {}
    report["chosen_lengths"] = {}
    for line in report_lines(text):
        if line in MARKERS:
            report[line] = True
            continue
        key, sep, value = line.partition("=")
        if not sep:
            continue
        if key in LIST_KEYS:
            report[key].append(value)
        else:
            report[key] = value
            if key.startswith(CHOSEN_PREFIX):
                report["chosen"][key[len(CHOSEN_PREFIX):]] = value
            elif key.startswith(CHOSEN_LENGTH_PREFIX):
                report["chosen_lengths"][key[len(CHOSEN_LENGTH_PREFIX):]] = int(value)
    return report


def as_int(value):
    """A reported number ("0x1f", "31") as an int."""
    return int(value, 0)


def config_tables(report):
    """The configuration-table entries as dicts: guid, address (int), name."""
    tables = []
    for entry in report.get("config-table", []):
        guid, *fields = entry.split()
        item = {"guid": guid}
        for field in fields:
            name, _, value = field.partition("=")
            item[name] = as_int(value) if name == "address" else value
        tables.append(item)
    return tables


def _fields(entry):
    """"first k=v k=v" -> (first, {k: v})."""
    first, *rest = entry.split()
    return first, dict(field.partition("=")[::2] for field in rest)


def memory_map(report):
    """The final memory map's descriptors in map order: dicts of type,
    physical, virtual, pages and attribute (ints)."""
    descriptors = []
    for entry in report.get("mmap-descriptor", []):
        _, fields = _fields(entry)
        descriptors.append({name: int(value, 0) for name, value in fields.items()})
    return descriptors


def pci_functions(report):
    """"bb:dd.f" -> dict of vendor, device, class and command (ints)."""
    functions = {}
    for entry in report.get("pci-function", []):
        where, fields = _fields(entry)
        vendor, device = fields["id"].split(":")
        functions[where] = {"vendor": int(vendor, 16), "device": int(device, 16),
                            "class": int(fields["class"], 0), "command": int(fields["command"], 0)}
    return functions


def config_table_guids(report):
    return [table["guid"] for table in config_tables(report)]


def chosen_value_bytes(report, name):
    """The exact bytes of a /chosen value, whichever form it was reported in
    (text gets its NUL back; numbers and hex are decoded)."""
    value = report["chosen"][name]
    if value.startswith("hex:") or (value.startswith("0x") and report["chosen_lengths"].get(name) in (4, 8)
                                     and len(value) - 2 == 2 * report["chosen_lengths"][name]):
        return chosen_bytes(report, name)
    return value.replace("\\0", "\0").encode("utf-8", errors="surrogateescape") + b"\0"


def chosen_bytes(report, name):
    """The bytes of a numeric or hex /chosen value (not of a string)."""
    value = report["chosen"][name]
    if value.startswith("hex:"):
        return bytes.fromhex(value[4:])
    if value.startswith("0x"):
        digits = value[2:]
        return bytes.fromhex(digits)
    raise ValueError(f"/chosen {name} is text: {value!r}")


if __name__ == "__main__":
    import json
    import sys
    print(json.dumps(parse(sys.stdin.buffer.read()), indent=2))
