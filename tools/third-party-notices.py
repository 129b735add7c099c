#!/usr/bin/env python3
"""Regenerates the notices part of THIRD-PARTY-LICENSES.md for a built orvane-desktop.

    tools/third-party-notices.py build/release/app/shell/orvane-desktop

The summary table at the top of the file is written by hand and kept; everything from the
"## Copyright notices and licence texts" heading on is rewritten: for each Debian package
that provides a shared library the program loads (as `ldd` lists them), the package's
copyright file; for what is compiled in (whisper.cpp with ggml, Asio) and the font shipped
beside the program, the licence files of their pinned sources; last, the full text of every
licence in /usr/share/common-licenses that those files name instead of quoting it.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NOTICES = os.path.join(ROOT, "THIRD-PARTY-LICENSES.md")
MARKER = "## Copyright notices and licence texts"
COMMON = "/usr/share/common-licenses"
# Runtimes of the sanitizer builds only; the shipped program does not load them.
TEST_ONLY = {"libasan8", "libubsan1", "libtsan2"}
WHISPER = "third_party/whisper/node_modules/nodejs-whisper/cpp/whisper.cpp"
RUBIK = "third_party/rubik/node_modules/@expo-google-fonts/rubik"

# Compiled into the program or shipped beside it: (heading, what it is, licence files).
BUILT_IN = [
    ("whisper.cpp and ggml", "Compiled in as static libraries (libwhisper, libggml)",
     [WHISPER + "/LICENSE"]),
    ("Rubik font", "The Medium and SemiBold faces, shipped beside the program",
     [RUBIK + "/LICENSE_FONT"]),
    ("Asio", "Header-only, compiled in (Debian package `libasio-dev`)",
     ["/usr/share/doc/libasio-dev/copyright"]),
]


def package_of(path):
    """The Debian package owning a library file, or None (a library of this build)."""
    candidates = [path, os.path.realpath(path)]
    for p in list(candidates):
        if p.startswith("/usr/lib/"):
            candidates.append(p[len("/usr"):])
        elif p.startswith("/lib/"):
            candidates.append("/usr" + p)
    for p in candidates:
        out = subprocess.run(["dpkg-query", "-S", p], capture_output=True, text=True)
        if out.returncode == 0:
            return out.stdout.split(":")[0].strip()
    return None


def linked_packages(program):
    """{package: [library names]} for the shared libraries the program loads."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    packages = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) => (\S+)", line)
        if not m or not m.group(2).startswith("/"):
            continue
        package = package_of(m.group(2))
        if package and package not in TEST_ONLY:
            packages.setdefault(package, []).append(m.group(1))
    return packages


def read(path):
    with open(path if os.path.isabs(path) else os.path.join(ROOT, path), encoding="utf-8",
              errors="replace") as f:
        return f.read().rstrip("\n")


# Licences of documentation (manuals), under which the program ships nothing.
DOCUMENTATION_ONLY = re.compile(r"GFDL")


def shipped_terms(text):
    """A Debian copyright file without what does not travel with the program: its maintainers'
    `Comment:` fields and the `Files:` paragraphs that cover only test files."""
    paragraphs = []
    for paragraph in re.split(r"\n(?:[ \t]*\n)+", text):
        files = re.match(r"Files:(.*(?:\n[ \t].*)*)", paragraph)
        if files and all(re.match(r"(?:.*/)?tests?/", f) for f in files.group(1).split()):
            continue
        # A field runs on over the lines that start with a blank.
        paragraph = re.sub(r"(?m)^Comment:.*(?:\n[ \t].*)*\n?", "", paragraph).rstrip("\n")
        if paragraph:
            paragraphs.append(paragraph)
    return "\n\n".join(paragraphs)


def fenced(text):
    return "```text\n" + text + "\n```\n"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    packages = linked_packages(sys.argv[1])
    with open(NOTICES, encoding="utf-8") as f:
        head = f.read().split(MARKER)[0].rstrip("\n")

    parts = [head, "", MARKER, "",
             "What the licences ask to travel with the program: the copyright lines and licence "
             "terms of everything linked into `orvane-desktop` or shipped beside it. Each Debian "
             "package section is that package's copyright file; licences it names by their file "
             "in " + COMMON + " are quoted in full at the end.", ""]
    texts = []
    for heading, what, files in BUILT_IN:
        parts += ["### " + heading, "", what + ".", ""]
        for path in files:
            text = read(path)
            texts.append(text)
            parts.append(fenced(text))
    quoted = {}  # a copyright file already quoted, by its text: the package it was quoted for
    for package in sorted(packages):
        text = read("/usr/share/doc/%s/copyright" % package)
        libs = ", ".join(sorted(set(packages[package])))
        parts += ["### Debian package `%s`" % package, "", "Provides " + libs + ".", ""]
        if text in quoted:
            parts += ["Its copyright file is the one of `%s`, above." % quoted[text], ""]
            continue
        quoted[text] = package
        texts.append(text)
        parts.append(fenced(shipped_terms(text)))

    named = sorted({m for t in texts for m in re.findall(COMMON + r"/([A-Za-z0-9.\-]+[A-Za-z0-9])", t)
                    if os.path.isfile(os.path.join(COMMON, m)) and not DOCUMENTATION_ONLY.match(m)})
    if named:
        parts += ["### Licence texts named above", ""]
        # GPL and LGPL are links to the latest version: one text, under every name.
        by_file = {}
        for name in named:
            by_file.setdefault(os.path.realpath(os.path.join(COMMON, name)), []).append(name)
        for path, names in sorted(by_file.items()):
            parts += ["#### " + ", ".join("%s/%s" % (COMMON, n) for n in names), "",
                      fenced(read(path))]
    with open(NOTICES, "w", encoding="utf-8") as f:
        f.write("\n".join(parts).rstrip("\n") + "\n")


if __name__ == "__main__":
    main()
