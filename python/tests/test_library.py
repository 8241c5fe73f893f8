"""The library found as installed: libkavril.so.1 through the system's loader, with no
KAVRIL_LIBRARY (run inside tools/private-dev, LD_LIBRARY_PATH naming the build's folder)."""

import os
import unittest

import kavril
from kavril import _library


@unittest.skipUnless(os.environ.get("KAVRIL_SYSTEM_LIBRARY"), "the native library's run only")
class SystemLibraryTest(unittest.TestCase):
    def test_libkavril_so_1_is_loaded_by_its_name(self):
        self.assertNotIn("KAVRIL_LIBRARY", os.environ)
        library = _library.load()
        self.assertEqual(library.path, "libkavril.so.1")
        self.assertFalse(library.simulated)

    def test_a_device_that_is_not_there_raises_with_the_reason(self):
        with self.assertRaises(kavril.KavrilError) as caught:
            kavril.setcom("/dev/ttyUSB9", 1)
        self.assertEqual(caught.exception.reason, "no such serial device")


if __name__ == "__main__":
    unittest.main()
