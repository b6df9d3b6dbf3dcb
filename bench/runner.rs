// SPDX-License-Identifier: Apache-2.0
// What a user might write instead of the tool, with only the standard
// library: run the listing through /bin/sh, then print the error text and
// the output text, each followed by a newline.
use std::io::Write;
use std::process::{Command, Stdio};

fn main() {
    let output = Command::new("/bin/sh")
        .args(["-c", "podman ps --all --format json"])
        .stdin(Stdio::null())
        .output()
        .expect("cannot start /bin/sh");
    let stdout = std::io::stdout();
    let mut out = stdout.lock();
    out.write_all(&output.stderr).unwrap();
    out.write_all(b"\n").unwrap();
    out.write_all(&output.stdout).unwrap();
    out.write_all(b"\n").unwrap();
    out.flush().unwrap();
}
