#!/usr/bin/env python3
"""Checks the udev rule, the man pages and the bash completion against what they describe.

The udev rule goes through `udevadm verify` where the installed udev has that verb and always
through the syntax check below; its USB identities must be exactly the family's vendor ID with
the product ID of each named model (from the library's sources) and the i.MX ROM's HID
identity. The man page and the completion must know every option of the program's option table
(all but the hidden ones), and the usage text may show no option that the table lacks.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None

# udev keys a rule of ours may use, with the operators each allows.
MATCH_KEYS = {"SUBSYSTEM", "SUBSYSTEMS", "ACTION", "KERNEL", "DRIVER", "ENV", "ATTR", "ATTRS"}
ASSIGN_KEYS = {"MODE", "GROUP", "OWNER", "TAG", "ENV", "SYMLINK"}
PAIR = re.compile(r'([A-Z]+)(\{[A-Za-z0-9_]+\})?(==|!=|\+=|-=|:=|=)"([^"\\]*)"')


def parse_rule_line(line):
    """The (key, attribute, operator, value) pairs of one rule line; raises ValueError."""
    pairs, rest = [], line
    while True:
        m = PAIR.match(rest)
        if not m:
            raise ValueError(f"cannot read a key at: {rest!r}")
        key, attr, op, value = m.groups()
        attr = attr[1:-1] if attr else None
        if op in ("==", "!="):
            if key not in MATCH_KEYS:
                raise ValueError(f"{key} is not a match key")
        elif key not in ASSIGN_KEYS:
            raise ValueError(f"{key} cannot be assigned")
        if key in ("ENV", "ATTR", "ATTRS") and attr is None:
            raise ValueError(f"{key} needs an attribute name")
        if key == "MODE" and not re.fullmatch(r"0[0-7]{3}", value):
            raise ValueError(f"MODE {value!r} is no octal mode")
        pairs.append((key, attr, op, value))
        rest = rest[m.end():]
        if not rest:
            return pairs
        if not rest.startswith(", "):
            raise ValueError(f"expected ', ' at: {rest!r}")
        rest = rest[2:]


def read_rules(path):
    rules = []
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            try:
                rules.append(parse_rule_line(line))
            except ValueError as e:
                raise ValueError(f"{path}:{number}: {e}") from None
    return rules


def library_identities(source):
    with open(os.path.join(source, "devicelink/platform/kvusb_driver.h")) as f:
        vendor = int(re.search(r"#define KORVEL_USB_VENDOR_ID (0x[0-9A-Fa-f]+)", f.read()).group(1), 16)
    with open(os.path.join(source, "devicelink/common/aDefs.cpp")) as f:
        text = f.read()
    table = text[text.index("kModelNames[]"):text.index("};", text.index("kModelNames[]"))]
    models = {int(n) for n in re.findall(r'\{(\d+), "', table)}
    return vendor, models


def run_usage(updater):
    """The full usage text with its extended part (-X before -h), on standard error."""
    done = subprocess.run([updater, "-X", "0x10000", "-h"], capture_output=True, text=True,
                          timeout=20, env=dict(os.environ, HOME=tempfile.gettempdir()))
    return done.stderr


def table_options():
    """The words of the option table's rows that are not hidden, from the option_words program."""
    done = subprocess.run([ARGS.option_words], capture_output=True, text=True, timeout=20,
                          check=True)
    return set(done.stdout.split())


def usage_options(text):
    options = set()
    for line in text.splitlines():
        m = re.match(r"^     (-\S+)(?: or (-\S+))?", line)
        if m:
            options.update(o for o in m.groups() if o)
    return options


class UdevRule(unittest.TestCase):
    path = None

    @classmethod
    def setUpClass(cls):
        cls.path = os.path.join(ARGS.source, "packaging/udev/60-korvel-updater.rules")

    def test_udevadm_verify_accepts_it_where_it_exists(self):
        udevadm = shutil.which("udevadm")
        if not udevadm or subprocess.run([udevadm, "verify", "--help"],
                                         capture_output=True).returncode != 0:
            self.skipTest("this udevadm has no verify verb")
        done = subprocess.run([udevadm, "verify", self.path], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_syntax(self):
        rules = read_rules(self.path)
        self.assertTrue(rules)
        for pairs in rules:
            keys = [(k, a) for k, a, _, _ in pairs]
            self.assertEqual(len(keys), len(set(keys)), f"a key twice in {pairs}")
            self.assertIn(("GROUP", None, "=", "plugdev"), pairs)
            self.assertIn(("MODE", None, "=", "0660"), pairs)

    def test_identities_are_the_models_of_the_family_and_the_imx_rom(self):
        vendor, models = library_identities(ARGS.source)
        self.assertEqual(len(models), 16)
        usb, hid = set(), set()
        for pairs in read_rules(self.path):
            match = {(k, a): v for k, a, op, v in pairs if op == "=="}
            subsystem = match[("SUBSYSTEM", None)]
            if subsystem == "usb":
                self.assertEqual(match[("ENV", "DEVTYPE")], "usb_device")
                usb.add((match[("ATTR", "idVendor")], match[("ATTR", "idProduct")]))
            elif subsystem == "hidraw":
                hid.add((match[("ATTRS", "idVendor")], match[("ATTRS", "idProduct")]))
            else:
                self.fail(f"unexpected subsystem {subsystem}")
        # sysfs shows the identities as four lower-case hexadecimal digits.
        self.assertEqual(usb, {(f"{vendor:04x}", f"{m:04x}") for m in models})
        self.assertEqual(hid, {("1fc9", "0130")})

    def test_the_parser_refuses_broken_lines(self):
        for line in ['SUBSYSTEM=="usb" GROUP="plugdev"', 'SUBSYSTEM=="usb", GROUP=="plugdev"',
                     'ATTR=="1209", MODE="0660"', 'SUBSYSTEM=="usb", MODE="660"',
                     'SUBSYSTEM=="usb", GROUP="plugdev', 'SUBSYSTEM="usb", MODE="0660"']:
            with self.subTest(line=line), self.assertRaises(ValueError):
                parse_rule_line(line)


class ManPages(unittest.TestCase):
    def test_groff_and_man_render_without_warnings(self):
        pages = sorted(p for p in os.listdir(ARGS.man) if p.endswith(".1"))
        self.assertEqual(pages, ["Updater.1", "korvel-update-server.1", "korvel-virtual-module.1"])
        for page in pages:
            path = os.path.join(ARGS.man, page)
            with self.subTest(page=page):
                done = subprocess.run(["groff", "-wall", "-man", "-Tutf8", "-z", path],
                                      capture_output=True, text=True)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                if shutil.which("man"):
                    done = subprocess.run(["man", "--warnings=all", "-l", path],
                                          capture_output=True, text=True,
                                          env=dict(os.environ, MANWIDTH="80", MANPAGER="cat"))
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertIn("NAME", done.stdout)

    def test_updater_page_names_every_option_of_the_table(self):
        with open(os.path.join(ARGS.man, "Updater.1")) as f:
            page = f.read().replace("\\-", "-")
        options = table_options()
        self.assertGreater(len(options), 20)
        self.assertLessEqual(usage_options(run_usage(ARGS.updater)), options)
        for option in sorted(options):
            with self.subTest(option=option):
                entry = rf"(?m)^\.(B|BI|BR|TP).*(?<![\w-]){re.escape(option)}(?![\w-])"
                self.assertTrue(re.search(entry, page), f"no entry for {option}")
        for section in ("SYNOPSIS", "COMMANDS", "PARAMETERS", "STORE", "ATTRIBUTE FILE",
                        "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES", "RECOVERY"):
            self.assertIn(f".SH {section}\n", page)


class Completion(unittest.TestCase):
    def complete(self, *words, home=None):
        script = (f'source "{ARGS.source}/packaging/bash-completion/Updater"\n'
                  'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _Updater\n'
                  'printf "%s\\n" "${COMPREPLY[@]}"\n')
        env = dict(os.environ, HOME=home or tempfile.gettempdir())
        done = subprocess.run(["bash", "-c", script, "bash", "Updater", *words],
                              capture_output=True, text=True, env=env, timeout=20)
        self.assertEqual(done.stderr, "")
        return [w for w in done.stdout.splitlines() if w]

    def test_offers_every_option_of_the_table(self):
        offered = set(self.complete(""))
        for option in table_options():
            self.assertIn(option, offered)
        self.assertEqual(self.complete("-OV"), ["-OVERRIDE"])

    def test_values(self):
        cases = [(("-t", ""), ["USB", "TCPIP", "RECOVER"]), (("-t", "T"), ["TCPIP"]),
                 (("-o", "1"), ["19200", "115200"]), (("-b", ""), []), (("-u", ""), [])]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), expected)

    def test_serial_numbers_come_from_the_store_that_i_names(self):
        with tempfile.TemporaryDirectory() as home:
            for d in (".olvarin/updater/0000ABCD", "elsewhere/updater/40F5849A",
                      "elsewhere/updater/notaserial"):
                os.makedirs(os.path.join(home, d))
            self.assertEqual(self.complete("-U", "-d", "", home=home), ["0000ABCD"])
            other = os.path.join(home, "elsewhere")
            self.assertEqual(self.complete("-i", other, "-d", "4", home=home), ["40F5849A"])
            # A comma list (several modules at once): the item after the last comma.
            self.assertEqual(self.complete("-i", other, "-d", "0000ABCD,4", home=home),
                             ["0000ABCD,40F5849A"])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--man", required=True)
    parser.add_argument("--option-words", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    main()
