"""Salted digests of configuration keys, parameter-set names and enumerated values.

The generated key tables of the parameter record and of the command-line
options hold only these digests, never the names. A digest is the SHA-256
(Python hashlib) of the salt immediately followed by the UTF-8 bytes of the
name: no separator, no terminator, no trimming, no case folding. It must equal
the run-time `parameterDigest` of parameters/key_digest.hpp byte for byte.

The salt lives in one place only: `LUMORIX_KEY_SALT` in parameters/CMakeLists.txt.
CMake writes it into the generated header parameters/key_salt.hpp for the run
time and passes it on the command line of every generator; generators must not
hard-code it. Use from a generator:

    sys.path.insert(0, <this folder>)
    from key_digest import parameter_digest, cpp_digest_literal, cpp_string
    cpp_digest_literal(parameter_digest(name, salt))  # "{{0x1f, 0xa2, ...}}"
    cpp_string(name)                                  # a C++ string literal

Run as a script it prints "<hex digest> <name>" for each name given after the
salt (or, with no names, for each line read from standard input). With
"--cpp-test SALT OUTPUT [NAME_FILE...]" it writes a GoogleTest source that
checks the run-time digests against hashlib's for a corpus of awkward names
(empty, spaces, non-ASCII bytes, lengths across the SHA-256 padding
boundaries) and for every name that the given options table and parameter
definitions know.
"""

import hashlib
import shlex
import sys

SALT_LENGTH = 17


def check_salt(salt):
    """Raises ValueError unless the salt is 17 ASCII letters and digits."""
    if len(salt) != SALT_LENGTH or not salt.isascii() or not salt.isalnum():
        raise ValueError("the key salt must be %d ASCII letters and digits, got %r" % (SALT_LENGTH, salt))


def parameter_digest(name, salt):
    """The 32-byte salted digest of `name` (str or bytes)."""
    check_salt(salt)
    data = name.encode("utf-8") if isinstance(name, str) else bytes(name)
    return hashlib.sha256(salt.encode("ascii") + data).digest()


def cpp_digest_literal(digest):
    """A brace initialiser of a KeyDigest (std::array<std::uint8_t, 32>)."""
    return "{{" + ", ".join("0x%02x" % b for b in digest) + "}}"


def test_corpus():
    names = ["", " ", "maxFrames", "maxframes", " maxFrames", "maxFrames ", "a=b", "-x", "NONE", "none",
             "gr\u00f6\u00dfe", "\u6df1\u5ea6", "tab\there", "line\nbreak", "quote\"'", "back\\slash", "??=??/"]
    # With the 17-byte salt, names of 38, 39, 47, 102 and 103 bytes give messages
    # of 55, 56, 64, 119 and 120 bytes: the padding boundaries of SHA-256.
    names += ["k" * n for n in range(0, 130)]
    return names


def known_names(paths):
    """Every name the generated tables know, read leniently from the options
    table (codegen/command_line_options: name, alias and enumerated values) and
    the parameter definitions (codegen/parameter_definitions: field names,
    extra keys, value names, set names, deprecated keys). Lines in an
    unexpected shape are skipped: the test checks digests, not the files."""
    names = []
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for line in lines:
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if "|" in line:
                cells = [c.strip() for c in line.split("|")]
                if len(cells) == 5:
                    names += [c for c in cells[:2] if c]
                    if cells[2].startswith("enum:"):
                        names += cells[2][len("enum:"):].split(",")
                continue
            try:
                words = shlex.split(line, comments=True)
            except ValueError:
                continue
            if len(words) >= 2 and words[0].isdigit():
                names.append(words[1])
                for word in words[2:]:
                    for prefix in ("extra=", "values="):
                        if word.startswith(prefix):
                            names += [n for n in word[len(prefix):].split(",") if n]
            elif len(words) >= 3 and words[0] == "set":
                names.append(words[2])
            elif len(words) >= 4 and words[0] == "deprecated":
                names.append(words[3])
    seen = set()
    return [n for n in names if not (n in seen or seen.add(n))]


def cpp_string(text):
    """A C++ string literal of `text` (str, written as UTF-8, or bytes): quotes
    and backslashes escaped, bytes outside printable ASCII and '?' (no
    trigraphs) as octal escapes."""
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    out = ['"']
    for byte in data:
        c = chr(byte)
        if c in '"\\':
            out.append("\\" + c)
        elif 32 <= byte < 127 and c != "?":
            out.append(c)
        else:
            out.append("\\%03o" % byte)
    out.append('"')
    return "".join(out)


def write_cpp_test(salt, path, name_files):
    check_salt(salt)
    rows = []
    for name in test_corpus() + known_names(name_files):
        data = name.encode("utf-8")
        rows.append("        {std::string(%s, %d), \"%s\"}," % (cpp_string(data), len(data),
                                                             parameter_digest(data, salt).hex()))
    text = "\n".join([
        "// Generated by key_digest.py --cpp-test. Do not edit.",
        "#include <string>",
        "#include <utility>",
        "",
        "#include <gtest/gtest.h>",
        "",
        "#include \"parameters/key_digest.hpp\"",
        "",
        "// Digests computed by Python's hashlib with the build's salt equal the run-time ones.",
        "TEST(KeyDigestPython, HashlibDigestsEqualRunTimeDigests) {",
        "    const std::pair<std::string, const char *> expected[] = {",
    ] + rows + [
        "    };",
        '    for (const auto &[name, hex] : expected) EXPECT_EQ(digestToHex(parameterDigest(name)), hex) << "name: " << name;',
        "}",
        "",
    ])
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    if len(argv) >= 4 and argv[1] == "--cpp-test":
        write_cpp_test(argv[2], argv[3], argv[4:])
        return 0
    if len(argv) < 2:
        sys.stderr.write("usage: key_digest.py SALT [NAME...]\n")
        return 2
    salt = argv[1]
    names = argv[2:] if len(argv) > 2 else [line.rstrip("\n") for line in sys.stdin]
    for name in names:
        print(parameter_digest(name, salt).hex(), name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
