"""Kavel on a bus across hosts: network namespaces on a bridge (hosts.py), bus address the test
subnet's broadcast. Kavel runs on host 1, a phoneme sender (busprobe `Tevra`) on host 2, viseme
listeners (busprobe) on the others. Each case checks that what was sent arrives at every peer
that is still there exactly once and in order, whatever the network did. Bus ports 24710-24759,
one per case (each case also has a network namespace of its own)."""

import signal
import time
import unittest

from hosts import BROADCAST, PATIENCE, SUBNET, Lab, number, phonemes

VISEMES = "^Ombra Visemes=(.*)"


class HostsCase(unittest.TestCase):
    HOSTS = 3
    PORT = 0

    def setUp(self):
        self.lab = Lab(self.HOSTS, self.PORT)
        self.addCleanup(self.lab.close)

    def bring_up(self, listeners=(3,)):
        """Kavel on host 1, the sender on host 2, a listener on each host given; returns when
        each of them is connected to Kavel."""
        self.kavel = self.lab.kavel(1)
        self.sender = self.lab.probe(2, "Tevra", [VISEMES])
        self.listeners = {h: self.lab.probe(h, f"Ombra{h}", [VISEMES]) for h in listeners}
        probes = [self.sender] + list(self.listeners.values())
        for probe in probes:
            probe.wait_connected("Kavel")
        # Connected is not yet subscribed: a peer's expressions may still be on their way to
        # Kavel. Warm-up messages until each peer has had one settle it; then the slate is clean.
        deadline = time.monotonic() + PATIENCE
        while not all(probe.messages() for probe in probes):
            self.assertLess(time.monotonic(), deadline, "the bus did not form")
            self.send([1000])
            for probe in probes:
                probe.drain(0.2)
        for probe in probes:
            probe.drain(0.5)
            probe.events.clear()

    def send(self, numbers, pause=0.0):
        for n in numbers:
            self.sender.write(f"Tevra Phonemes={phonemes(n)}")
            if pause:
                time.sleep(pause)

    def assertDelivered(self, probe, numbers, timeout=PATIENCE):
        """All of numbers, once each, in order, and nothing else after a quiet second."""
        probe.wait_messages(len(numbers), timeout)
        probe.drain(1.0)
        self.assertEqual([number(m) for m in probe.messages()], list(numbers), probe.name)

    def kavel_listens_on_bus_network_only(self):
        ports = [l for l in self.lab.hosts[1].listeners() if '"kavel"' in l]
        self.assertTrue(ports, "Kavel has no TCP listener")
        for line in ports:
            self.assertIn(f" {SUBNET}.1:", line, line)


class Order(HostsCase):
    PORT = 24710

    def test_visemes_come_back_in_order_and_speech_plays(self):
        self.bring_up()
        self.kavel_listens_on_bus_network_only()
        self.send(range(50))
        self.assertDelivered(self.listeners[3], range(50))
        self.assertDelivered(self.sender, range(50))
        # Each message is at least one 90 ms phoneme and a 90 ms pause at 16 kHz, 16 bits.
        self.assertGreaterEqual(self.lab.sound_bytes(), 50 * 2 * 1440 * 2)


class Loss(HostsCase):
    PORT = 24720

    def test_eight_percent_loss_on_kavels_link(self):
        self.bring_up()
        self.lab.hosts[1].drop(8)
        self.send(range(200), pause=0.01)
        self.assertDelivered(self.listeners[3], range(200))
        self.assertDelivered(self.sender, range(200))
        dropped = self.lab.dropped()
        print(f"loss: {dropped} packets dropped on Kavel's link")
        self.assertGreater(dropped, 0)
        self.lab.hosts[1].drop(0)


class Partition(HostsCase):
    HOSTS = 4
    PORT = 24730

    def test_ten_second_partition_heals(self):
        """Host 3's listener stays through a 10 s partition and gets everything after it; host
        4's agent is restarted during its own partition and the bus forms again with it."""
        self.bring_up(listeners=(3, 4))
        for h in (3, 4):
            self.lab.hosts[h].drop(100)
        start = time.monotonic()
        self.send(range(20), pause=0.1)
        self.listeners[4].stop()
        restarted = self.lab.probe(4, "Ombra4", [VISEMES])
        time.sleep(max(0.0, 10.0 - (time.monotonic() - start)))
        for h in (3, 4):
            self.lab.hosts[h].drop(0)
        healed = time.monotonic()
        self.assertDelivered(self.sender, range(20))
        self.assertDelivered(self.listeners[3], range(20))
        print(f"partition: the 20 sent during it reached host 3 "
              f"{self.listeners[3].events[-1][0] - healed:.1f} s after the heal")
        arrived, _ = restarted.wait_connected("Kavel")
        restarted.wait_connected("Tevra")
        print(f"partition: the agent restarted during it joined {arrived - healed:.1f} s "
              f"after the heal")
        self.send(range(20, 25))
        for probe in (self.sender, self.listeners[3], restarted):
            probe.events[:] = [e for e in probe.events if e[1]["event"] != "message"
                               or number(e[1]["args"][0]) >= 20]
            self.assertDelivered(probe, range(20, 25))


class Vanish(HostsCase):
    HOSTS = 5
    PORT = 24740
    FROZEN_FOR = 40.0

    def test_frozen_process_and_unplugged_host(self):
        """Host 3's listener is frozen for 40 s (SIGSTOP: its kernel still answers TCP), host
        4's cable is pulled. Kavel, the sender and host 5 go on serving one another; the
        unplugged host is dropped, the frozen listener is kept and, once it runs again, gets
        everything sent meanwhile, in order, and what follows."""
        self.bring_up(listeners=(3, 4, 5))
        self.listeners[3].signal(signal.SIGSTOP)
        self.lab.hosts[4].link(False)
        lost = time.monotonic()
        self.send(range(20), pause=0.05)
        self.assertDelivered(self.listeners[5], range(20))
        self.assertDelivered(self.sender, range(20))
        arrived, _ = self.sender.wait_disconnected("Ombra4", timeout=90)
        print(f"vanish: the sender noticed the loss of Ombra4 after {arrived - lost:.1f} s")
        # Kavel, too, has dropped the unplugged host, and keeps the frozen one.
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            remotes = {r.rsplit(":", 1)[0] for _, r in self.lab.hosts[1].connections()}
            if f"{SUBNET}.4" not in remotes:
                break
            time.sleep(0.5)
        self.assertNotIn(f"{SUBNET}.4", remotes)
        print(f"vanish: Kavel had dropped Ombra4 after {time.monotonic() - lost:.1f} s at most")
        time.sleep(max(0.0, self.FROZEN_FOR - (time.monotonic() - lost)))
        self.send(range(20, 25))
        self.listeners[3].signal(signal.SIGCONT)
        print(f"vanish: Ombra3 ran again after {time.monotonic() - lost:.1f} s frozen")
        self.send(range(25, 30))
        for probe in (self.listeners[5], self.sender, self.listeners[3]):
            self.assertDelivered(probe, range(30))
        remotes = {r.rsplit(":", 1)[0] for _, r in self.lab.hosts[1].connections()}
        self.assertIn(f"{SUBNET}.3", remotes, "Kavel dropped the frozen listener")
        self.assertFalse(any(e["event"] == "disconnected" and e["name"] == "Ombra3"
                             for _, e in self.sender.events), "the sender dropped Ombra3")


class Join(HostsCase):
    HOSTS = 5
    PORT = 24750

    def test_late_joiner_and_simultaneous_start(self):
        """Host 3 joins a running bus late; hosts 4 and 5 start at the same instant. Every pair
        of agents keeps one connection, and nothing arrives twice."""
        self.bring_up(listeners=())
        late = self.lab.probe(3, "Ombra3", [VISEMES])
        late.wait_connected("Kavel")
        late.wait_connected("Tevra")
        twins = [self.lab.probe(h, f"Ombra{h}", [VISEMES]) for h in (4, 5)]
        names = {1: "Kavel", 2: "Tevra", 3: "Ombra3", 4: "Ombra4", 5: "Ombra5"}
        for probe in [late] + twins:
            for h, name in names.items():
                if name != probe.name:
                    probe.wait_connected(name)
        time.sleep(1.0)  # any second connection of a pair would be up by now
        for h in range(1, 6):
            remotes = [r.rsplit(":", 1)[0] for _, r in self.lab.hosts[h].connections()]
            expected = sorted(f"{SUBNET}.{o}" for o in range(1, 6) if o != h)
            self.assertEqual(sorted(remotes), expected, f"connections of host {h}")
        self.send(range(10))
        for probe in [self.sender, late] + twins:
            self.assertDelivered(probe, range(10))


if __name__ == "__main__":
    unittest.main()
