#!/usr/bin/env python3
"""Print the README's Python code blocks as one module, in order (for mypy)."""

import re
from pathlib import Path

README = Path(__file__).resolve().parents[1] / "README.md"
blocks = re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), flags=re.S | re.M)
print("\n".join(blocks), end="")
