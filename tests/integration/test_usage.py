"""The usage screen of --help: always coloured, with the executable's directory when it is found."""
import os

GOLDEN = os.path.join(os.path.dirname(__file__), "golden")


def golden(name, exec_dir=None):
    """A hand-written expected screen; "\\e" in the file stands for the escape character."""
    with open(os.path.join(GOLDEN, name), encoding="utf-8") as f:
        text = f.read().replace("\\e", "\x1b")
    if exec_dir is not None:
        text = text.replace("@EXEC_DIR@", exec_dir)
    return text.encode()


def help_screen(run, **kw):
    """The usage screen of --help and of --help --mono, each without its banner."""
    screens = []
    for extra in ([], ["--mono"]):
        banner = run(["--version"] + extra, expect=0).stdout[:-1]
        res = run(["--help"] + extra, expect=0, **kw)
        assert res.stderr == b""
        assert res.stdout.startswith(banner) and res.stdout.endswith(b"\n")
        screens.append(res.stdout[len(banner):-1])
    return screens


def test_usage_with_executable_directory(run, veltrane):
    """--help names the directory of the executable first, then the home and system files,
    byte for byte, and --mono changes nothing in the screen."""
    coloured, mono = help_screen(run)
    expected = golden("usage_found.txt", os.path.dirname(veltrane))
    assert coloured == expected
    assert mono == expected


def test_usage_directory_with_percent_signs(run, veltrane, tmp_path):
    """A directory holding percent signs is shown as it is, in both configuration descriptions."""
    odd = tmp_path / "bin %s %d %%"
    odd.mkdir()
    link = odd / "veltrane"
    link.symlink_to(veltrane)
    coloured, mono = help_screen(run, exe=str(link))
    expected = golden("usage_found.txt", str(odd))
    assert coloured == expected
    assert mono == expected


def test_usage_without_executable_directory(run, veltrane, tmp_path):
    """When the program's name cannot be resolved to a file, both configuration descriptions show
    the one-line form, the rest is unchanged, and nothing is reported."""
    empty = tmp_path / "empty-path"
    empty.mkdir()
    coloured, mono = help_screen(run, exe="veltrane-not-on-path", executable=veltrane,
                                 env={"PATH": str(empty)})
    expected = golden("usage_not_found.txt")
    assert coloured == expected
    assert mono == expected
