#!/usr/bin/python3
"""Starts Kelvaron's own server; see server/README.md and --help."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kelvaron_server.main import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
