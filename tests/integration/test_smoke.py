"""The binary starts and prints its banner."""


def test_version_prints_banner(run):
    """--version prints an empty line, the banner and two empty lines, and ends with 0."""
    res = run(["--version", "--mono"], expect=0)
    assert res.stdout == b"\nVeltrane (version 1.1, build 6137)\n\n\n"
