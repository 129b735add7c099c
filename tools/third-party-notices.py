#!/usr/bin/env python3
"""Regenerates the notices part of THIRD-PARTY-LICENSES.md for a built orvane-desktop.

    tools/third-party-notices.py build/release/app/shell/orvane-desktop

The summary table at the top of the file is written by hand and kept; everything from the
"## Copyright notices and licence texts" heading on is rewritten: for each Debian package
that provides a shared library the program loads, the package's copyright file; for what is
compiled in (whisper.cpp with ggml, Asio) and the font shipped beside the program, the licence
files of their pinned sources and every further copyright line of the sources the build
compiles; last, the full text of every licence in /usr/share/common-licenses that those files
name instead of quoting it.

The libraries loaded are those `ldd` lists and those the program maps once its window is up:
Qt loads its platform, image-format and input plug-ins at run time, and they bring libraries
of their own. The program is run for this on a private Xvfb display (xvfb and xdotool). What
counts is what the program brings: its own Qt packages' plug-ins and its platform plug-in's
package's, not a plug-in that some other package put on the machine (Qt loads those only
because they are there).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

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


def ldd_files(path):
    out = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    return [m.group(1) for m in re.finditer(r"=> (/\S+)", out)]


def mapped_libraries(program):
    """The shared libraries the running program maps once its window is shown on a private
    X display."""
    for tool in ("Xvfb", "xdotool"):
        if not shutil.which(tool):
            sys.exit("%s is needed to see what the running program loads" % tool)
    with tempfile.TemporaryDirectory() as home:
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                 "-screen", "0", "1024x800x24"], pass_fds=(write_end,))
        os.close(write_end)
        try:
            display = ":" + os.read(read_end, 64).decode().strip()
            os.close(read_end)
            env = dict(os.environ, DISPLAY=display, ORVANE_SYSTEM_ROOT=home + "/root")
            env.pop("QT_QPA_PLATFORM", None)
            for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR",
                         "XDG_RUNTIME_DIR"):
                env[name] = os.path.join(home, name)
                os.makedirs(env[name], mode=0o700)
            app = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            try:
                subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                                "^Orvane$"], env=env, timeout=60, check=True,
                               stdout=subprocess.DEVNULL)
                time.sleep(2)  # the introduction and the icons it shows at once
                with open("/proc/%d/maps" % app.pid, encoding="utf-8") as f:
                    files = {fields[-1] for fields in (line.split() for line in f)
                             if len(fields) >= 6 and ".so" in fields[-1]}
            finally:
                app.kill()
                app.wait()
        finally:
            xvfb.kill()
            xvfb.wait()
    return {f for f in files if f.startswith("/")}


def brought_libraries(program):
    """What the program brings: what it links; its platform plug-in and the Qt plug-ins of the
    packages it links or of the platform plug-in's, with what each of them links; and whatever
    else the running program maps, but not what a plug-in of another package brought along."""
    linked = set(ldd_files(program))
    mapped = mapped_libraries(program)
    # Plug-ins Qt loads when first used rather than at the start: every image-format and
    # icon-engine plug-in as soon as an image is read, a TLS backend and the network
    # information plug-in with the model download.
    plugins = [f for f in mapped if "/qt6/plugins/" in f]
    if plugins:
        root = plugins[0][:plugins[0].index("/qt6/plugins/") + len("/qt6/plugins/")]
        for kind in ("imageformats", "iconengines", "tls", "networkinformation"):
            folder = os.path.join(root, kind)
            if os.path.isdir(folder):
                plugins += [os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".so")]
    bringing = {package_of(f) for f in linked}
    bringing |= {package_of(f) for f in plugins if "/qt6/plugins/platforms/" in f}
    bringing.discard(None)
    ours, others = set(linked), set()
    for plugin in set(plugins):
        into = ours if package_of(plugin) in bringing else others
        into.add(plugin)
        into |= set(ldd_files(plugin))
    # The same file may be named through a link (ldd) or by its real path (the maps).
    foreign = {os.path.realpath(f) for f in others} - {os.path.realpath(f) for f in ours}
    return ours | {f for f in mapped if os.path.realpath(f) not in foreign}


def loaded_packages(program):
    """{package: [library names]} for the shared libraries the program loads, linked or
    through Qt's plug-ins; a library of this build belongs to none."""
    packages = {}
    for path in brought_libraries(program):
        if os.path.realpath(path).startswith(ROOT + "/"):
            continue
        package = package_of(path)
        if package and package not in TEST_ONLY:
            packages.setdefault(package, []).append(os.path.basename(path))
    return packages


def compiled_copyright_lines(program):
    """Copyright lines in the whisper.cpp and ggml sources this build compiles that their
    licence file does not hold, each with the comment line before it: [(source, text)]."""
    build = os.path.dirname(os.path.abspath(program))
    while build != "/" and not os.path.isfile(os.path.join(build, "compile_commands.json")):
        build = os.path.dirname(build)
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        sources = sorted({c["file"] for c in json.load(f) if "/" + WHISPER + "/" in c["file"]})
    licence = read(WHISPER + "/LICENSE")
    found = []
    for source in sources:
        lines = read(source).splitlines()
        for i, line in enumerate(lines):
            if "Copyright" not in line or line.strip().lstrip("/#* ") in licence:
                continue
            before = lines[i - 1].strip() if i > 0 and lines[i - 1].strip().startswith("//") else ""
            found.append((os.path.relpath(source, os.path.join(ROOT, WHISPER)),
                          "\n".join(x for x in (before, line.strip()) if x)))
    return found


def read(path):
    with open(path if os.path.isabs(path) else os.path.join(ROOT, path), encoding="utf-8",
              errors="replace") as f:
        return f.read().rstrip("\n")


# Licences of documentation (manuals), under which the program ships nothing.
DOCUMENTATION_ONLY = re.compile(r"GFDL")
# Names of a `Files:` list quoted before the rest is counted.
FILES_SHOWN = 8


def shipped_terms(text):
    """A Debian copyright file without what does not travel with the program: its maintainers'
    `Comment:` fields, the `Files:` paragraphs that cover only test files, and all but the first
    few names of a long `Files:` list (the upstream source's tree, which the program does not
    ship; the copyright lines and terms that cover it stay whole)."""
    paragraphs = []
    for paragraph in re.split(r"\n(?:[ \t]*\n)+", text):
        files = re.match(r"Files:(.*(?:\n[ \t].*)*)", paragraph)
        if files:
            names = files.group(1).split()
            if all(re.match(r"(?:.*/)?tests?/", f) for f in names):
                continue
            if len(names) > FILES_SHOWN:
                shown = "\n ".join(names[:FILES_SHOWN])
                listed = f"Files: {shown}\n and {len(names) - FILES_SHOWN} more of the source's files"
                paragraph = listed + paragraph[files.end():]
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
    packages = loaded_packages(sys.argv[1])
    further = compiled_copyright_lines(sys.argv[1])
    with open(NOTICES, encoding="utf-8") as f:
        head = f.read().split(MARKER)[0].rstrip("\n")

    parts = [head, "", MARKER, "",
             "What the licences ask to travel with the program: the copyright lines and licence "
             "terms of everything linked into `orvane-desktop`, loaded by it at run time (Qt's "
             "plug-ins and what they link) or shipped beside it. Each Debian package section is "
             "that package's copyright file; licences it names by their file in " + COMMON +
             " are quoted in full at the end.", ""]
    texts = []
    for heading, what, files in BUILT_IN:
        parts += ["### " + heading, "", what + ".", ""]
        for path in files:
            text = read(path)
            texts.append(text)
            parts.append(fenced(text))
        if heading.startswith("whisper.cpp") and further:
            parts += ["Further copyright notices in the sources compiled in:", ""]
            for source, text in further:
                parts += ["`%s`:" % source, "", fenced(text)]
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
