import os
import sys

# Tests run against the module built in build/ (or the folder named by ORVANE_BUILD_DIR)
# unless an installed _orvane is importable already.
_build = os.environ.get("ORVANE_BUILD_DIR")
if _build:
    sys.path.insert(0, _build)
