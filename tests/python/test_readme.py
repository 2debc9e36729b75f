"""The README's Python session runs as written, with the outputs it shows."""

import doctest
import re

from conftest import REPOSITORY


def test_the_readmes_python_session(server):
    readme = (REPOSITORY / "README.md").read_text()
    section = re.search(r"^## From Python\n(.*?)^## ", readme, re.S | re.M).group(1)
    session = re.search(r"^```\n(>>> .*?)^```", section, re.S | re.M).group(1)
    assert len(session.splitlines()) <= 10
    test = doctest.DocTestParser().get_doctest(session, {}, "README.md: From Python", "README.md", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.REPORT_NDIFF)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
