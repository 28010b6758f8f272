#!/usr/bin/env bash
# Prints the folder that holds cutlass/ and cute/ from the installed nvidia-cutlass wheel.
set -euo pipefail
python3 - <<'PY'
import os, cutlass_library
d = os.path.join(os.path.dirname(cutlass_library.__file__), "source", "include")
assert os.path.isdir(os.path.join(d, "cutlass")) and os.path.isdir(os.path.join(d, "cute")), d
print(d)
PY
