"""The report's command line: `python3 -m halvoren_report` with tools/report on
the path, or `python3 tools/report/halvoren_report` (the folder itself)."""
import os
import sys

if not __package__:
    # Run as the folder: its parent is what makes the package importable.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from halvoren_report.page import main  # noqa: E402  (after the path is set)

sys.exit(main())
