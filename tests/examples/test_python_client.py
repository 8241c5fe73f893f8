"""The Python wrapper against the host library and its simulated boards."""

import unittest

import kavril


class PythonClientTest(unittest.TestCase):
    def setUp(self):
        kavril.sim.reset()
        kavril.sim.add_port("COM1")

    def tearDown(self):
        self.assertEqual(kavril.sim.open_handles(), 0, "a port was left open")

    def test_defaults_send_a_dark_byte_to_com1(self):
        kavril.sim.add_port("COM1")
        self.assertEqual(kavril.setcom(), "zarn: data transmitted 00")
        self.assertEqual(kavril.sim.outputs("COM1"), 0)

    def test_word_lands_on_the_outputs(self):
        self.assertEqual(kavril.setcom("COM1", 0xA5), "zarn: data transmitted A5")
        self.assertEqual(kavril.sim.outputs("COM1"), 0xA5)

    def test_fewer_bits_shift_only_the_low_ones_but_the_report_shows_all(self):
        self.assertEqual(kavril.setcom("COM1", 0x3C, bits=4), "zarn: data transmitted 3C")
        self.assertEqual(kavril.sim.outputs("COM1"), 0x0C)

    def test_sixteen_bits_fill_a_chain_of_two(self):
        kavril.sim.add_port("COM3", registers=2)
        self.assertEqual(kavril.setcom("com3", 0xA55A, 16), "zarn: data transmitted A55A")
        self.assertEqual(kavril.sim.outputs("COM3"), 0xA55A)

    def test_none_and_empty_port_mean_com1(self):
        for port in (None, ""):
            self.assertEqual(kavril.setcom(port, 0x81), "zarn: data transmitted 81")
            self.assertEqual(kavril.sim.outputs("COM1"), 0x81)

    def test_absent_port_names_it_upper_cased(self):
        self.assertEqual(kavril.setcom("com7", 1), "zarn: COM7 not available.")
        self.assertEqual(kavril.sim.outputs("COM1"), 0)

    def test_values_the_word_cannot_hold_are_refused_before_the_call(self):
        for value in (-1, 2**32, 1.5, "0xA5", None):
            with self.assertRaises(ValueError, msg=repr(value)):
                kavril.setcom("COM1", value)
        for bits in (2**31, -2**31 - 1, "8"):
            with self.assertRaises(ValueError, msg=repr(bits)):
                kavril.setcom("COM1", 1, bits)
        self.assertEqual(kavril.sim.outputs("COM1"), 0, "nothing was sent")

    def test_each_report_is_a_copy_of_its_own(self):
        first = kavril.setcom("COM1", 0x12)
        second = kavril.setcom("COM9", 0x34)
        self.assertEqual(first, "zarn: data transmitted 12")
        self.assertEqual(second, "zarn: COM9 not available.")


if __name__ == "__main__":
    unittest.main()
