"""Print "<uri> <keyring>" of this machine's main Debian archive source.

Reads apt's own configuration (deb822 .sources files or one-line .list files)
so that no mirror name is written into the project.
"""

import glob
import re
import sys

DEFAULT_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def deb822_stanzas(text):
    for block in re.split(r"\n\s*\n", text):
        fields = {}
        for line in block.splitlines():
            if line.startswith("#") or ":" not in line:
                continue
            key, value = line.split(":", 1)
            fields[key.strip().lower()] = value.strip()
        if fields:
            yield fields


def candidates():
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        for stanza in deb822_stanzas(open(path, encoding="utf-8").read()):
            if stanza.get("enabled", "yes").lower() == "no":
                continue
            for uri in stanza.get("uris", "").split():
                yield uri, stanza.get("signed-by", DEFAULT_KEYRING), stanza.get("suites", "")
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        try:
            lines = open(path, encoding="utf-8").read().splitlines()
        except OSError:
            continue
        for line in lines:
            match = re.match(r"^\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)", line)
            if not match:
                continue
            options, uri, suite = match.groups()
            keyring = DEFAULT_KEYRING
            signed = re.search(r"signed-by=(\S+?)[\s\]]", options or "")
            if signed:
                keyring = signed.group(1)
            yield uri, keyring, suite


def main():
    for uri, keyring, suites in candidates():
        # The main archive, not the security or update pockets.
        if uri.rstrip("/").endswith("/debian") and "security" not in suites:
            print(uri, keyring)
            return 0
    print("no Debian archive source found in the apt configuration", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
