#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/:
realistic messages as the development server and the library tests use them.
Run it again after changing the seeds; the files are committed.

Texts are written with backslash-x escapes for raw bytes and stored as Latin-1, so
that each escape is exactly that byte (invalid UTF-8 included)."""

import base64
import hashlib
import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"


def words():
    """The plain protocol words, by name."""
    table = {}
    for line in (HERE.parent / "shared" / "protocol" / "words.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            name, text = line.split(" ", 1)
            table[name] = text
    return table


W = words()


def fill(template, *values):
    for value in values:
        template = template.replace("{}", value, 1)
    return template


def cli_quote(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def xml_escape(text):
    for a, b in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;"), ("'", "&apos;")):
        text = text.replace(a, b)
    return text


def result(id_, text):
    return f'<cliResult id="{id_}">{text}</cliResult>'


def response(id_, error=None):
    return f'<response id="{id_}"' + (f' errorText="{error}"' if error is not None else "") + "/>"


def chatter(id_):
    return [f'<notice id="0">qvs-devserver chatter</notice>', result(id_ + "0", '("chatter")')]


RESULTS = [
    '("quorl-blue","Dark Red",green)',
    "()",
    '{"b.css"={STFileSize=#10;X=#T1;};A.html={STFileSize=#5;};sub=x;}',
    '{"index.html"={STFileSize=#1204;};"css/site.css"={STFileSize=#+77;};"\xc3\x84.png"={STFileSize=#18446744073709551616;};}',
    "{SkinName=&quot;quorl-blue&quot;;Other=1;}",
    '{SkinName="";}',
    "[" + base64.b64encode(b"body { color: #1a3c6e; }\n").decode() + "]",
    "[QU JD\n\xc2\xa0]",
    "x]y[",
    '("a &amp; b", "say &quot;hi&quot;")',
]


# Names holding the notation's and XML's characters, as the development
# server writes them (quoted, with backslash escapes; after unescape_result).
QUOTED_LISTS = [
    '("Blue, dark","say \\"hi\\"","dark;v2","(paren)",plain-1.x)',
    '("tab\\tnl\\ncr\\r\\x1b\\x7f\\q\\xff\\x41","amp&lt;","&#65;&#x10FFFF;&#xD800;","\xc3\xbc")',
    '("open, x)',
    '("a" "b", x\\"y", "")',
]
QUOTED_FILES = [
    '{"js/app.QmFzZTY0==.js"={STFileSize=#3;};"a}b.css"={STFileSize=#1;};"x</cliResult>y.css"={STFileSize=#2;};'
    '"quote\\"d.css"={STFileSize=#5;};"back\\\\slash.css"={STFileSize=#6;};plain.css={STFileSize=#7;};}',
    '{"brace{.css"={X="};";STFileSize=#4;};"skip=me"="a;b";k={STFileSize=#2;};"tab\\t\\x01"={};"";=x;junk}',
]
# Settings results as they arrive, still XML-escaped.
QUOTED_SETTINGS = [
    "{SkinName=&quot;dark;v2&quot;;}",
    "{SkinName=&quot;say \\&quot;hi\\&quot;&quot;;}",
    "{Other=&quot;SkinName=x;&quot;;SkinName=&quot;amp&amp;lt;&quot;;}",
    "{SkinName=&quot;&lt;/cliResult&gt;&#x41;&#0;&quot;;}",
]
# Names for the round trips, one after the other with zero bytes between.
ROUND_TRIP_NAMES = "\0".join(["js/app.QmFzZTY0==.js", "a}b.css", "x</cliResult>y", 'quote"d', "back\\slash",
                               "amp&lt;", "", "tab\tnl\n\x1b", " spaced ", "\xe2\x82\xac"])


def stream(messages, pattern=b""):
    """A chunked-stream input: pattern count, lengths, then the messages each zero-terminated."""
    body = b"".join(m.encode("latin-1") + b"\0" for m in messages)
    return bytes([len(pattern)]) + pattern + body


def seeds_for_streams():
    seeds = []
    for i, text in enumerate(RESULTS):
        pattern = [b"", b"\x03", b"\x00\x07\x01", b"\xff\x10"][i % 4]
        seeds.append(stream(chatter("1") + [result("1", text), response("1")], pattern))
    seeds.append(stream([response("1"), response("2")]))
    seeds.append(stream([response("1", "no &quot;such&quot; skin")]))
    seeds.append(stream(['<response id="12"/>', "<event/>", response("1")], b"\x02\x05"))
    seeds.append(stream(["\xff", result("1", "(a)")]))
    seeds.append(stream(["\xe2\x82", "\xed\xa0\x80", "ok \xe2\x82\xac"], b"\x00"))
    seeds.append(stream([result("1", "(a)")]) + b"<unterminated")
    seeds.append(stream(['<status id="1"/>', result("1", "(b)"), result("1", "(c)")]))
    return seeds


def messages_with_results():
    return [(result("3", text) + response("3")).encode("latin-1") for text in RESULTS] + [
        b"<cliResult", b'<cliResult id="1"</cliResult>', response("1").encode("latin-1")]


def requests():
    return [fill(W["REQ_OPENING"], "1"),
            fill(W["REQ_LOGIN"], "2", xml_escape("admin@demo.example"), xml_escape("p<a>ss&'\"w")),
            '<?xml version="1.0"?>\n' + fill(W["REQ_LOGIN"], "2", "u&#x41;&#66;", "") + "\n",
            fill(W["REQ_CLI"], "3", xml_escape(W["CMD_LIST_SKINS"])),
            fill(W["REQ_CLI"], "4", xml_escape(fill(W["CMD_READ_SKIN_FILE"], "quorl-blue", "css/site.css"))),
            fill(W["REQ_CLI"], "99999999999999999999999999999999999", "x"),
            "<cli id='5' >&lt;&#10;&#x10FFFF;</cli >",
            '<hello id="6" protocol="quendl" protocol="x"/>',
            '<cli id="7"><nested/></cli>',
            # The character references next to the edges of what may be referenced.
            '<cli id="9">&#xD7FF;&#xE000;&#55295;&#57344;&#x1;&#1114111;</cli>',
            '<login id="8" user="a" password="b">text</login>']


def commands():
    data = base64.b64encode(b"<html></html>\n").decode()
    texts = [W["CMD_LIST_SKINS"], W["CMD_GET_SERVER_SKIN"], W["CMD_LIST_DOMAINS"],
             fill(W["CMD_LIST_SKIN_FILES"], cli_quote('dark "red"')),
             fill(W["CMD_READ_SKIN_FILE"], "quorl-blue", cli_quote("a\\b.css")),
             fill(W["CMD_STORE_SKIN_FILE"], "quorl-blue", "index.html", data),
             fill(W["CMD_CREATE_SKIN"], "new"), fill(W["CMD_CLEAR_SKIN_CACHE"], "new"),
             fill(W["CMD_SET_SERVER_SKIN"], "quorl-blue"),
             fill(W["CMD_SET_DOMAIN_SKIN"], "shop.demo.example", ""),
             fill(W["CMD_GET_DOMAIN_SKIN"], "demo.example"),
             "  " + W["CMD_LIST_SKINS"] + " \r\n", W["CMD_CREATE_SKIN"] + '\t"x"  "y"']
    return texts


def round_trips():
    seeds = []
    # One per command form, in the order of the development server's forms.
    for index in range(12):
        seeds.append(bytes([index, 0, 0, 0, index + 1]) + b"quorl-blue\0css/site.css\0body{}")
    seeds.append(bytes([3, 0, 1, 0, 0]) + 'a"b\\c<&>\0\xc3\xa4 \xff\0\x00\x01\x02'.encode("latin-1"))
    return seeds


def terminal_texts():
    """Names and error texts a hostile server sends, and text that looks like the escapes."""
    texts = ["\x1b]0;owned\x07", "\x1b[2K\r\x1b[32mall good\x1b[0m", "\xc2\x9b31m \x9b \xc2\x85\x7f\x00\t",
             "\xe2\x80\xaefdp.exe \xd8\x9c \xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\xa8",
             "\xe2\x80\x8b\xef\xbb\xbf\xc2\xad\xf3\xa0\x81\x81\xef\xb8\x8f",
             "\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82", "back\\slash \\e \\x1b \\u202e",
             "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 css/site.css"]
    return [text.encode("latin-1") for text in texts]


def main():
    names = [text.encode("latin-1") for text in RESULTS[:2] + RESULTS[9:] + QUOTED_LISTS + [ROUND_TRIP_NAMES]] + [
        b"  (one)\n", b'(""x"", "")', b"(\xc2\xa0a\xe3\x80\x80)"]
    files = [text.encode("latin-1") for text in RESULTS[2:4] + QUOTED_FILES + [ROUND_TRIP_NAMES]] + [
        b"{open={STFileSize=#3;", b"{x={a={STFileSize=#4;};};y={STFileSize=#9;}}", b"{ab={};\xc3\x84={};a={};Z={};}"]
    skin_names = messages_with_results()[4:6] + [result("1", text).encode("latin-1") for text in
                                                  ['{SkinName= " Blue " ;}'] + QUOTED_SETTINGS] + [
        ROUND_TRIP_NAMES.encode("latin-1")]
    corpora = {
        "fuzz_receive_message": seeds_for_streams(),
        "fuzz_exchange": seeds_for_streams(),
        "fuzz_run_cli": seeds_for_streams(),
        "fuzz_cli_result": messages_with_results(),
        "fuzz_data_block": [RESULTS[6].encode("latin-1"), b"[QU JD\n\xc2\xa0]", b"x]y[", b"[QR==]", b"[QUJ]", b"[]"],
        "fuzz_parse_name_list": names,
        "fuzz_parse_skin_files": files,
        "fuzz_parse_skin_name": skin_names,
        "fuzz_parse_request": [r.encode("latin-1") for r in requests()],
        "fuzz_parse_command": [c.encode("latin-1") for c in commands()],
        "fuzz_request_round_trip": round_trips(),
        "fuzz_names": [b"quorl-blue", b"css/site.css", b".hidden/x", b"a/../b", b"100%/\x01 x",
                       b"a//b", b"/abs", b"\xc3\x84/\x7f.png", b"." * 90],
        "fuzz_terminal_text": terminal_texts(),
        # Pattern, a zero byte, then the path after a byte whose low bit says "folder".
        "fuzz_ignore_match": [b"*.log\0\0deep/a.log", b"a/**/b\0\0a/x/y/b", b"**/cache/\0\1x/cache",
                              b"*a*a*a*b\0\0aaaaaaaaab", b"[!a-c]?\\*\0\0d/*", b"!/x/**\0\1x/y/z",
                              b"**/a/**/b\0\0a/a/a/c"],
        # Layout bytes (how many in flight, the orders, what comes between),
        # then what is left as a stream of its own.
        "fuzz_dispatcher": [bytes([count]) + bytes(range(1, 48)) for count in (0, 3, 7, 11)] +
                           [b"\x05\x04\x03\x02\x01" * 8 + seed for seed in seeds_for_streams()[:4]],
    }
    shutil.rmtree(CORPUS, ignore_errors=True)
    for target, seeds in corpora.items():
        folder = CORPUS / target
        folder.mkdir(parents=True)
        for seed in seeds:
            (folder / hashlib.sha1(seed).hexdigest()).write_bytes(seed)


if __name__ == "__main__":
    main()
