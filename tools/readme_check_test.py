#!/usr/bin/env python3
"""tools/readme_check.py finds what it is there to find: a README grown too
long, a link to a missing file or heading, an example without the output it
prints, and printed output of another shape than the README shows."""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readme_check  # noqa: E402

EXAMPLES = """# Title

```cpp
int main() {}
```

```text
3 outputs, 2 TRACKING
```

```python
print("t=0.55 s")
```

```text
first line
t=0.55 s  position +0.100 -2.000 +0.000 m
...
```
"""


BASE = tempfile.TemporaryDirectory(prefix="readme-check-test-")


def tree(readme, docs=None, files=()):
    root = tempfile.mkdtemp(dir=BASE.name)
    with open(os.path.join(root, "README.md"), "w", encoding="utf-8") as f:
        f.write(readme)
    if docs is not None:
        os.mkdir(os.path.join(root, "docs"))
        for name, text in docs.items():
            with open(os.path.join(root, "docs", name), "w", encoding="utf-8") as f:
                f.write(text)
    for name in files:
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        open(os.path.join(root, name), "w").close()
    return root


def expect(condition, message):
    if not condition:
        print("FAILED:", message, file=sys.stderr)
        sys.exit(1)


def main():
    # A whole document: no errors.
    links = ("[scripts](scripts/setup.sh), [testing](docs/testing.md#the-three-phases), "
             "[site](https://example.org/x), [here](#title), `[not a link](nowhere.md)`\n")
    docs = {"testing.md": "# Testing\n\n## The three phases\n\n[back](../README.md#title)\n"}
    root = tree(EXAMPLES + links, docs, files=["scripts/setup.sh"])
    expect(readme_check.check_document(root) == [], readme_check.check_document(root))

    # Each fault is reported, naming the file and link.
    cases = [
        ("a missing file", EXAMPLES + "[x](docs/missing.md)\n", docs, "docs/missing.md: no such file"),
        ("a missing heading", EXAMPLES + "[x](docs/testing.md#phases)\n", docs, "no such heading"),
        ("a missing local heading", EXAMPLES + "[x](#nowhere)\n", docs, "#nowhere: no such heading"),
        ("a link out of the tree", EXAMPLES + "[x](../)\n", docs, "leaves the source tree"),
        ("a broken link in docs/", EXAMPLES, {"a.md": "[x](b.md)\n"}, "docs/a.md: link to b.md"),
        ("too long", EXAMPLES + "line\n" * 300, docs, "more than 300"),
        ("no C++ example", EXAMPLES.replace("```cpp", "```c"), docs, "0 ```cpp blocks"),
        ("no sample output", EXAMPLES.replace("```text\n3 outputs", "```sh\n3 outputs"), docs,
         "the cpp example has no ```text block"),
    ]
    for name, readme, documents, message in cases:
        errors = readme_check.check_document(tree(readme, documents))
        expect(any(message in e for e in errors), f"{name}: {errors}")

    # The shape of printed output: numbers vary, words and lines do not.
    (_, sample), = readme_check.examples(EXAMPLES, "python")
    fits = [
        "first line\nt=3.10 s  position -0.5 +12.250 1e-3 m\n",
        "first line\nt=3.10 s  position -0.5 +12.250 1e-3 m\nanything\nmore\n",
    ]
    for printed in fits:
        expect(readme_check.shape_errors(printed, sample) is None, f"should fit: {printed!r}")
    departs = [
        "first line\n",                                      # a line missing
        "t=3.10 s  position 0 0 0 m\n",                       # the first line missing
        "first line\nt=3.10 s  velocity 0 0 0 m\n",           # another word
        "first line\nt=3.10 s  position 0 0 m\n",             # a field missing
        "first line\nt=n/a s  position 0 0 0 m\n",            # not a number
    ]
    for printed in departs:
        expect(readme_check.shape_errors(printed, sample) is not None, f"should not fit: {printed!r}")
    (_, sample), = readme_check.examples(EXAMPLES, "cpp")
    expect(readme_check.shape_errors("3 outputs, 2 TRACKING\nextra\n", sample) is not None, "an extra line")
    BASE.cleanup()
    print("ok")


if __name__ == "__main__":
    main()
