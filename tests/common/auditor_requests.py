"""Requests as the auditor sends them to the data receiver, for the Python
tests that talk to qvreceiver directly."""

CREDENTIAL = "Tm9QbGFjZTpxdmF1"
AUDITOR_VERSION = "1.2.0.4.2"


def read_texts(path):
    """The markup table's clear texts by slot, from comm/gen/clear_texts.txt."""
    texts = {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep and key.isdigit():
                texts[int(key)] = value
    return texts


def upload_request(station, file_name, body, version=AUDITOR_VERSION):
    """An upload's request: the auditor's head lines, then body (bytes)."""
    head = ("POST /log/receiver.html HTTP/1.0\nContent-Type: text/xml\nAuthorization: Basic %s\n"
            "BroadcasterId: %s\nOriginalFilename: %s\nAuditorVersion: %s\nContent-Length: %d\r\n\r\n"
            % (CREDENTIAL, station, file_name, version, len(body)))
    return head.encode("latin-1") + body
