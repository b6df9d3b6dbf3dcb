# SPDX-License-Identifier: Apache-2.0
"""What a user might write instead of the tool: run the listing through
/bin/sh with capture_output, then print the error text and the output text,
each followed by a newline."""
import subprocess
import sys

result = subprocess.run(["/bin/sh", "-c", "podman ps --all --format json"],
                        stdin=subprocess.DEVNULL, capture_output=True, check=False)
out = sys.stdout.buffer
out.write(result.stderr)
out.write(b"\n")
out.write(result.stdout)
out.write(b"\n")
out.flush()
