"""The READMEs say what the code does: README.md's example runs and prints what its comments show,
and the method excerpt in binding/README.md is the file it names."""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def code_blocks(path, lang):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = f.read()
    return text, re.findall(rf"```{lang}\n(.*?)```", text, flags=re.S)


def squeeze(s):
    return " ".join(s.split())


def test_readme_example_prints_what_its_comments_show(tmp_path, monkeypatch):
    _, blocks = code_blocks("README.md", "python")
    assert blocks
    monkeypatch.chdir(tmp_path)  # the example writes a file
    for block in blocks:
        printed = []
        env = {"print": lambda *a: printed.append(" ".join(str(x) for x in a))}
        exec(compile(block, "README.md", "exec"), env)
        expected = [line.split("#", 1)[1].strip() for line in block.splitlines() if line.startswith("print(")]
        assert len(printed) == len(expected)
        for got, shown in zip(printed, expected):
            if shown[:1] not in "[{('":
                continue  # a description, not an output
            got = squeeze(got)
            assert squeeze(shown) == got or shown.startswith(got + ":"), (got, shown)


def test_binding_readme_excerpt_is_the_file_it_names():
    text, blocks = code_blocks("binding/README.md", "cpp")
    assert len(blocks) == 1
    source = re.search(r"From `(binding/\w+\.cpp)`", text).group(1)
    with open(os.path.join(ROOT, source), encoding="utf-8") as f:
        code = f.read()
    for chunk in blocks[0].split("// ...\n"):
        assert chunk in code, chunk
