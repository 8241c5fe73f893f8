"""The Python wrapper against the host library and its simulated boards."""

import threading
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

    def test_fewer_bits_shift_into_what_the_register_holds(self):
        kavril.setcom("COM1", 0x30)
        self.assertEqual(kavril.setcom("COM1", 0xC, bits=4), "zarn: data transmitted 0C")
        self.assertEqual(kavril.sim.outputs("COM1"), 0x0C)

    def test_sixteen_bits_fill_a_chain_of_two(self):
        kavril.sim.add_port("COM3", registers=2)
        self.assertEqual(kavril.setcom("com3", 0xA55A, 16), "zarn: data transmitted A55A")
        self.assertEqual(kavril.sim.outputs("COM3"), 0xA55A)

    def test_none_and_empty_port_mean_com1(self):
        for port in (None, ""):
            self.assertEqual(kavril.setcom(port, 0x81), "zarn: data transmitted 81")
            self.assertEqual(kavril.sim.outputs("COM1"), 0x81)

    def test_absent_port_raises_with_the_report_naming_it_upper_cased(self):
        with self.assertRaises(kavril.KavrilError) as caught:
            kavril.setcom("com7", 1)
        self.assertEqual(caught.exception.report, "zarn: COM7 not available.")
        self.assertEqual(caught.exception.reason, "not available")
        self.assertEqual(kavril.sim.outputs("COM1"), 0)

    def test_values_and_bits_the_call_cannot_send_are_refused_before_it(self):
        for value in (-1, 2**32, 1.5, "0xA5", None, True):
            with self.assertRaises(ValueError, msg=repr(value)):
                kavril.setcom("COM1", value)
        # bits beyond 32 would make the library allocate until the kernel stops it.
        for bits in (2**31 - 1, 33, -1, -2**31, "8", 1.0):
            with self.assertRaises(ValueError, msg=repr(bits)):
                kavril.setcom("COM1", 1, bits)
        for value, bits in ((0xA5, 4), (0x100, 0), (0x1FF, 8), (2, 1)):
            with self.assertRaisesRegex(ValueError, "needs %d bits" % value.bit_length()):
                kavril.setcom("COM1", value, bits)
        self.assertEqual(kavril.sim.outputs("COM1"), 0, "nothing was sent")
        self.assertEqual(kavril.setcom("COM1", 0xFF, 0), "zarn: data transmitted FF")

    def test_each_report_is_a_copy_of_its_own(self):
        first = kavril.setcom("COM1", 0x12)
        with self.assertRaises(kavril.KavrilError) as second:
            kavril.setcom("COM9", 0x34)
        self.assertEqual(first, "zarn: data transmitted 12")
        self.assertEqual(second.exception.report, "zarn: COM9 not available.")

    def test_threads_at_once_take_turns_and_each_gets_its_own_report(self):
        kavril.sim.add_port("COM2")
        failures = []

        def send(port, word, absent):
            for _ in range(300):
                try:
                    report = kavril.setcom(port, word)
                    if absent or report != "zarn: data transmitted %02X" % word:
                        failures.append(report)
                except kavril.KavrilError as error:
                    if not absent or error.report != "zarn: %s not available." % port:
                        failures.append(error.report)

        threads = [threading.Thread(target=send, args=row)
                   for row in (("COM1", 0x11, False), ("COM2", 0x22, False),
                               ("COM5", 0x33, True), ("COM1", 0x11, False))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        self.assertEqual(kavril.sim.outputs("COM1"), 0x11)
        self.assertEqual(kavril.sim.outputs("COM2"), 0x22)


class PythonPortTest(unittest.TestCase):
    """kavril.Port over the simulated library's port-handle entry."""

    def setUp(self):
        kavril.sim.reset()
        kavril.sim.add_port("COM1", registers=2)

    def tearDown(self):
        self.assertEqual(kavril.sim.open_handles(), 0, "a port was left open")

    def test_words_go_out_on_one_open_and_the_port_closes_with_the_block(self):
        with kavril.Port("com1", 16) as port:
            self.assertEqual(port.send(0xA55A), "zarn: data transmitted A55A")
            self.assertEqual(kavril.sim.outputs("COM1"), 0xA55A)
            self.assertEqual(port.send(0x3C), "zarn: data transmitted 3C")
            self.assertEqual(kavril.sim.outputs("COM1"), 0x003C)
            self.assertEqual(kavril.sim.open_handles(), 1)

    def test_a_held_port_is_not_available_to_setcom_until_it_is_closed(self):
        port = kavril.Port("COM1")
        with self.assertRaises(kavril.KavrilError) as caught:
            kavril.setcom("COM1", 1)
        self.assertEqual(caught.exception.report, "zarn: COM1 not available.")
        port.close()
        port.close()
        self.assertEqual(kavril.setcom("COM1", 1), "zarn: data transmitted 01")
        with self.assertRaisesRegex(ValueError, "closed"):
            port.send(1)

    def test_an_absent_port_raises_without_a_report(self):
        with self.assertRaises(kavril.KavrilError) as caught:
            kavril.Port("COM7")
        self.assertEqual(caught.exception.reason, "not available")
        self.assertIsNone(caught.exception.report)

    def test_words_and_bits_it_cannot_send_are_refused_before_the_call(self):
        for bits in (0, 4097, -1, "8", 8.0, True):
            with self.assertRaises(ValueError, msg=repr(bits)):
                kavril.Port("COM1", bits)
        with kavril.Port("COM1", 12) as port:
            for value in (-1, 0x1000, 1.5, "1", None, True):
                with self.assertRaises(ValueError, msg=repr(value)):
                    port.send(value)
            self.assertEqual(kavril.sim.outputs("COM1"), 0, "nothing was sent")
            self.assertEqual(port.send(0xFFF), "zarn: data transmitted FFF")

    def test_a_word_of_4096_bits_fills_a_chain_of_512(self):
        kavril.sim.add_port("COM2", registers=512)
        value = int("A5" * 511 + "3C", 16)
        with kavril.Port("COM2", 4096) as port:
            self.assertEqual(port.send(value), "zarn: data transmitted " + "A5" * 511 + "3C")
        self.assertEqual(kavril.sim.outputs("COM2"), 0xA5A5A53C, "the first four registers")

    def test_ports_send_while_setcoms_turn_is_taken(self):
        """A Port does not wait for setcom's lock: it is the library's own, per port."""
        kavril.sim.add_port("COM2")
        done = []
        with kavril._calls:
            thread = threading.Thread(target=lambda: done.append(kavril.Port("COM2").send(7)))
            thread.start()
            thread.join(10)
        self.assertEqual(done, ["zarn: data transmitted 07"])

    def test_ports_on_threads_at_once_each_get_their_own_words(self):
        names = ("COM2", "COM3", "COM4")
        for name in names:
            kavril.sim.add_port(name, registers=2)
        failures = []

        def send(index, name):
            with kavril.Port(name, 16) as port:
                for i in range(200):
                    word = (index + 1) << 8 | i
                    report = port.send(word)
                    if report != "zarn: data transmitted %X" % word:
                        failures.append(report)

        threads = [threading.Thread(target=send, args=row) for row in enumerate(names)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        for index, name in enumerate(names):
            self.assertEqual(kavril.sim.outputs(name), (index + 1) << 8 | 199)


if __name__ == "__main__":
    unittest.main()
