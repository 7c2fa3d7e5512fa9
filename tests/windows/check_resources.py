#!/usr/bin/env python3
"""Reads the version resource and the manifest back from the built Windows program."""
import sys

import pefile

path, version = sys.argv[1], sys.argv[2]
pe = pefile.PE(path)
failures = []

if pe.OPTIONAL_HEADER.Subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"]:
    failures.append("not a program of the GUI subsystem")

strings = {}
for info in getattr(pe, "FileInfo", []):
    for entry in info:
        for table in getattr(entry, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
for key, expected in (("ProductName", "Kelvora"), ("ProductVersion", version), ("FileVersion", version)):
    if strings.get(key) != expected:
        failures.append(f"{key} is {strings.get(key)!r}, not {expected!r}")
fixed = pe.VS_FIXEDFILEINFO[0]
numbers = tuple(int(n) for n in version.split("."))
for name, (ms, ls) in (("file", (fixed.FileVersionMS, fixed.FileVersionLS)),
                       ("product", (fixed.ProductVersionMS, fixed.ProductVersionLS))):
    got = (ms >> 16, ms & 0xFFFF, ls >> 16)
    if got != numbers:
        failures.append(f"the fixed {name} version is {got}, not {numbers}")

manifest = None
icons = 0
for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    if kind.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]:
        data = kind.directory.entries[0].directory.entries[0].data.struct
        manifest = pe.get_data(data.OffsetToData, data.Size).decode("utf-8")
    if kind.id == pefile.RESOURCE_TYPE["RT_GROUP_ICON"]:
        icons += 1
if manifest is None:
    failures.append("no manifest")
elif 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' not in " ".join(manifest.split()):
    failures.append("the manifest does not ask for version 6 of the common controls")
if icons == 0:
    failures.append("no icon")

for failure in failures:
    print(f"{path}: {failure}")
sys.exit(1 if failures else 0)
