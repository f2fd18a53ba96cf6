"""``python -m orvane``: the same command line as the ``orvane`` script."""

import sys

from orvane.cli import main

sys.exit(main())
