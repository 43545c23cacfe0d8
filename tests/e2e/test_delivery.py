"""Sessions reach the receiver exactly once whatever the receiver does."""

import unittest

from qvtest import PASSWORD, EndToEnd, Scenario, client_id_for


def traffic(users=60, threads=4, hours=2, long_every=20):
    """Visits over a few hours from several server threads, a few of them
    long enough to be cut hourly, one blocked, one shorter than 2 seconds."""
    s = Scenario()
    s.start()
    span = hours * 3600
    for i in range(users):
        user = 1000 + i
        opened = 30 + i * (span // users)
        held = 4 * 3600 if i % long_every == 0 else 90 + (i * 37) % 1500
        name = "blocked/clip" if i == 3 else None
        s.visit(user, opened, min(opened + held, span + 3 * 3600), thread=1 + i % threads, name=name)
    s.visit(5000, 40, 41)  # under 2 seconds: never logged
    return s, span + 3 * 3600


SENDER_RESUMED = "LogSender's communication with Quorvel data receiver resumed."
PINGER_RESUMED = "Pinger's communication with Quorvel data receiver resumed."


class ReceiverFaults(EndToEnd):
    # (name, receiver fault arguments, whether the faults come as one run).
    # Every row ends with a receiver that accepts.
    CASES = [
        ("healthy", [], False),
        ("down-for-a-while", ["--fault", "close", "--fault-first", "8"], True),
        ("silent-for-a-while", ["--fault", "silent", "--fault-first", "3"], True),
        ("garbage-for-a-while", ["--fault", "garbage", "--fault-first", "5"], True),
        ("status-500-every-second", ["--fault", "status:500", "--fault-every", "2"], False),
    ]

    def test_every_accepted_session_arrives_once(self):
        for name, fault, one_run in self.CASES:
            with self.subTest(receiver=name):
                inst = self.make(name, settings={"MaxRecords": "25"})
                inst.start_receiver(*fault)
                scenario, end = traffic()
                inst.play(scenario.text(until=end + 3600))
                inst.stop_receiver()

                self.assertEqual(self.assertDeliveredOnce(inst), [],
                                 "entries for sessions the host never closed")
                self.assertEqual(inst.files(".log"), [], "finished files left behind")
                self.assertEqual(inst.files(".new"), [], "working files left behind")
                self.assertGreaterEqual(inst.count("heartbeats"), 1)
                stored = inst.stored_sessions()
                self.assertNotIn(client_id_for(5000), stored, "a visit under 2 seconds was logged")
                self.assertFalse([c for c, pieces in stored.items() if not pieces])

                log = inst.error_log()
                self.assertNotIn(PASSWORD, "\n".join(log))
                resumed = (log.count(SENDER_RESUMED), log.count(PINGER_RESUMED))
                if not fault:
                    self.assertEqual(resumed, (0, 0), log)
                elif one_run:
                    self.assertIn(sum(resumed), (1, 2), log)
                    self.assertLessEqual(max(resumed), 1, log)
                else:
                    self.assertGreaterEqual(sum(resumed), 1, log)


if __name__ == "__main__":
    unittest.main()
