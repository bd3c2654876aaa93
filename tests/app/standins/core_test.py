#!/usr/bin/python3
"""The stand-in core in its stand-ins mode, as the stand-ins program runs it:
tarnagentd.py with a scenario naming the interface test kit's fixtures and the
control API document, spoken to over HTTP with its control token. Also a
route's delay in its plain mode, which the host's cancel tests lean on.

usage: core_test.py <tests/core/fixtures> <web fixtures> <control-api.json>
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

CORE_FIXTURES, WEB_FIXTURES, MANIFEST = sys.argv[1:4]
del sys.argv[1:4]

with open(MANIFEST, "rb") as f:
    ROUTES = {r["op"]: r for r in json.load(f)["routes"]}


class Core:
    """One launch of the stand-in core on a data folder."""

    def __init__(self, runtime, data):
        self.process = subprocess.Popen([sys.executable, os.path.join(runtime, "tarnagentd")],
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                        env={"TARNAGENT_DATA_DIR": data, "PATH": os.environ.get("PATH", "")})
        handshake = {}
        for line in self.process.stdout:
            line = line.decode().strip()
            if line == "TARNAGENT_READY":
                break
            name, _, value = line.partition("=")
            handshake[name] = value
        self.base = "http://127.0.0.1:" + handshake["TARNAGENT_PORT"]
        self.token = handshake["TARNAGENT_CONTROL_TOKEN"]

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()

    def raw(self, method, path, query=None, body=None, headers=None):
        address = self.base + path + ("?" + urllib.parse.urlencode(query) if query else "")
        data = json.dumps(body).encode() if body is not None else None
        sent = {"Authorization": "Bearer " + self.token, "Content-Type": "application/json"}
        sent.update(headers or {})
        request = urllib.request.Request(address, data=data, method=method, headers=sent)
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, json.loads(answer.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read())

    def call(self, op, query=None, body=None):
        route = ROUTES[op]
        return self.raw(route["method"], route["path"], query, body)

    def ok(self, op, query=None, body=None):
        status, answer = self.call(op, query, body)
        if status != 200:
            raise AssertionError(f"{op} answered {status}: {answer}")
        return answer


def fixture_cases(op):
    folder = os.path.join(WEB_FIXTURES, op)
    out = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            content = json.load(f)
        if "data" in content:
            out.append(content["data"])
    return out


class CoreCase(unittest.TestCase):
    """Each test: the stand-in core installed in a folder of its own, launched
    on `scenario`."""

    scenario = {}

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="standin-core-")
        self.runtime = os.path.join(self.folder, "runtime")
        self.data = os.path.join(self.folder, "data")
        os.makedirs(self.runtime)
        os.makedirs(self.data)
        shutil.copy(os.path.join(CORE_FIXTURES, "tarnagentd.py"), os.path.join(self.runtime, "tarnagentd"))
        shutil.copy(os.path.join(CORE_FIXTURES, "standins.py"), os.path.join(self.runtime, "standins.py"))
        with open(os.path.join(self.data, "standin-scenario.json"), "w") as f:
            json.dump(self.scenario, f)
        self.core = Core(self.runtime, self.data)

    def tearDown(self):
        self.core.stop()
        shutil.rmtree(self.folder)


class StandInsCore(CoreCase):
    scenario = {"standins": {"fixtures": WEB_FIXTURES, "manifest": MANIFEST}, "log_bodies": False}

    def relaunch(self):
        self.core.stop()
        self.core = Core(self.runtime, self.data)

    def test_every_operation_the_interface_reads_answers_in_its_fixtures_shape(self):
        # Each operation with answers in the test kit, asked the way the
        # interface asks it; the answer's members must be ones the kit's
        # cases carry, with the same JSON types, and never an echo.
        asks = {
            "research.state": [{}, {"subject": "TCS"}, {"subject": "INFY"}, {"subject": "TCS", "detail": "cursor"}],
            "ipo.state": [{"offering_id": "ipo-aurora"}],
            "brokers.detail": [{"broker_id": "zerodha"}],
            "brokers.search": [{"q": "zer"}],
            "market.search": [{"q": "rel"}],
            "research.checklist": [{"subject": "TCS"}],
            "chat.history": [{"session_id": "none", "limit": "50"}],
        }
        bodies = {
            "research.open": {"subject": "TCS"},
            "ipo.open": {"query": "Aurora Cables Limited"},
            "brokers.create": {"broker_id": "zerodha", "connection_kind": "api", "label": "Z"},
            "portfolio.syncCsv": {"csv": "symbol,qty,avg_cost\nITC,3,410\n", "label": "manual"},
            "chat.send": {"message": "hello", "session_id": "s-1"},
            "profile.save": {"risk_comfort": "moderate", "consent": True},
            "research.advance": {"subject": "TCS"},
            "research.briefSet": {"subject": "TCS", "edge_sentence": "e", "falsifiers": ["a", "b", "c"]},
            "research.redoStage": {"subject": "TCS", "stage": "synthesis"},
            "research.audit": {"subject": "TCS", "force": True},
            "research.refresh": {"subject": "TCS"},
            "research.restart": {"subject": "TCS"},
            "voice.turn": {"session_id": "vs-1", "turn_id": "t-1", "transcript": "How fresh is my book?"},
            "ipo.refresh": {"offering_id": "ipo-aurora"},
            "ipo.restart": {"offering_id": "ipo-aurora"},
            "brokers.sync": {"connection_id": "conn-1", "resources": ["holdings"]},
            "brokers.importCommit": lambda: {"preview_id": self.core.ok("brokers.importPreview", body={
                "connection_id": "conn-1", "csv": "symbol,qty\nITC,2\n", "resource": "holdings"})["preview_id"]},
        }
        for op in sorted(os.listdir(WEB_FIXTURES)):
            if "." not in op or ROUTES[op].get("mantle_only"):
                continue
            cases = fixture_cases(op)
            members = {}
            for data in cases:
                for name, value in (data.items() if isinstance(data, dict) else []):
                    members.setdefault(name, set()).add(type(value))
            for query in asks.get(op, [{}]):
                with self.subTest(op=op, query=query):
                    body = bodies.get(op)
                    status, answer = self.core.call(op, query, body() if callable(body) else body)
                    if op in ("chat.sessionDelete", "chat.sessionRename"):
                        self.assertEqual(status, 404, answer)  # no such chat: a refusal with a sentence
                        self.assertTrue(answer["detail"].endswith("."))
                        continue
                    accepted = {200, 400} if ROUTES[op].get("accepts_400_body") else {200}
                    self.assertIn(status, accepted, answer)
                    self.assertIsInstance(answer, dict)
                    self.assertNotIn("method", answer)
                    for name, value in answer.items():
                        self.assertIn(name, members, f"{op}: member {name} is in no case of the kit")
                        if value is not None and type(None) not in members[name]:
                            self.assertIn(type(value), members[name] | {int, float} if type(value) in (int, float)
                                          else members[name], f"{op}: member {name}")

    def test_writes_show_in_later_reads_and_survive_a_relaunch(self):
        core = self.core
        # The model the host pushes, then a dropped key.
        self.assertEqual(core.ok("state.get")["llm"]["provider"], None)
        core.ok("runtime.config", body={"set": [{"scope": "llm", "values": {
            "LLM_PROVIDER": "ollama", "LLM_MODEL": "llama3", "LLM_API_KEY": "k-1"}}]})
        llm = core.ok("state.get")["llm"]
        self.assertEqual((llm["provider"], llm["model"], llm["key_set"]), ("ollama", "llama3", True))
        core.ok("runtime.config", body={"set": [], "drop": {"llm": ["LLM_API_KEY"]}})
        self.assertEqual(core.ok("state.get")["llm"]["key_set"], False)

        rows = [
            # (write op, query, body, read op, query, what the read must show)
            ("profile.save", None, {"risk_comfort": "moderate", "horizon": "5y"}, "profile.get", None,
             lambda a: a["profile"]["horizon"] == "5y" and a["profile"]["created_ts"] > 0),
            ("research.open", None, {"subject": "newco", "exchange": "BSE"}, "research.state", None,
             lambda a: any(d["subject"] == "NEWCO" and d["exchange"] == "BSE" for d in a["dossiers"])),
            ("ipo.open", None, {"query": "Kestrel Foods"}, "ipo.list", None,
             lambda a: any(o.get("display_name") == "Kestrel Foods" for o in a["offerings"])),
            ("brokers.create", None, {"broker_id": "groww", "connection_kind": "import"}, "brokers.connections",
             None, lambda a: any(c["broker_id"] == "groww" and c["label"] == "Groww" for c in a["connections"])),
            ("portfolio.syncCsv", None, {"csv": "Symbol,Quantity,Avg cost\nitc,7,410.5\n"}, "portfolio.overview",
             None, lambda a: any(h["symbol"] == "ITC" and h["qty"] == 7 for h in a["holdings"])),
            ("chat.send", None, {"message": "How is my book?", "session_id": "chat-1"}, "chat.history",
             {"session_id": "chat-1"},
             lambda a: [m["role"] for m in a["messages"]] == ["user", "assistant"] and a["messages"][1]["content"]),
            ("chat.sessionRename", None, {"id": "chat-1", "title": "Book check"}, "chat.sessions", None,
             lambda a: [(s["id"], s["title"]) for s in a["sessions"]] == [("chat-1", "Book check")]),
        ]
        for write, wquery, body, read, rquery, shows in rows:
            with self.subTest(write=write):
                answer = core.ok(write, wquery, body)
                self.assertIsNot(answer.get("ok"), False, answer)
                self.assertTrue(shows(core.ok(read, rquery)), core.ok(read, rquery))

        self.relaunch()
        core = self.core
        self.assertEqual(core.ok("state.get")["llm"]["provider"], None, "the pushed configuration is not kept")
        self.assertEqual([s["id"] for s in core.ok("chat.sessions")["sessions"]], ["chat-1"])
        self.assertEqual(core.ok("chat.history", {"session_id": "chat-1"})["raw_count"], 2)
        self.assertEqual(core.ok("profile.get")["profile"]["horizon"], "5y")
        self.assertIn("NEWCO", [d["subject"] for d in core.ok("research.state")["dossiers"]])
        core.ok("profile.delete")
        self.assertIsNone(core.ok("profile.get")["profile"])
        core.ok("chat.historyClear", {"session_id": "chat-1"})
        self.assertEqual(core.ok("chat.history", {"session_id": "chat-1"})["messages"], [])
        core.ok("chat.sessionDelete", {"id": "chat-1"})
        self.assertEqual(core.ok("chat.sessions")["sessions"], [])

    def test_a_manual_csv_replaces_the_manual_book(self):
        # The settings card counts the holdings portfolio.state marks manual
        # (by venue or source); the portfolio lists the overview's rows. A
        # manual CSV replaces that book in both; a reviewed import adds to
        # the book beside it.
        core = self.core

        def manual_count():
            return sum(1 for h in core.ok("portfolio.state")["holdings"]
                       if h.get("venue") == "manual" or h.get("source") == "manual")

        def manual_symbols():
            return sorted(h["symbol"] for h in core.ok("portfolio.overview")["holdings"] if h.get("venue") == "manual")

        def csv_import(text):
            return lambda: core.ok("portfolio.syncCsv", body={"csv": text, "label": "manual"})

        def reviewed_import(text):
            return lambda: core.ok("brokers.importCommit", body={
                "preview_id": core.ok("brokers.importPreview", body={"csv": text})["preview_id"]})

        self.assertEqual((manual_count(), manual_symbols()), (2, ["GOLDBOND", "INFY"]), "the seeded book")
        rows = [
            ("one holding replaces the seeded two", csv_import("symbol,qty\nitc,7\n"), 1, ["ITC"]),
            ("two replace that one", csv_import("symbol,qty\nwipro,3\nhdfcbank,2\n"), 2, ["HDFCBANK", "WIPRO"]),
            ("the same holding again is still one row", csv_import("symbol,qty\nwipro,4\n"), 1, ["WIPRO"]),
            ("a reviewed import leaves the manual book", reviewed_import("symbol,qty\nsbin,5\n"), 1, ["WIPRO"]),
        ]
        for name, write, count, symbols in rows:
            with self.subTest(name):
                self.assertIsNot(write().get("ok"), False)
                self.assertEqual((manual_count(), manual_symbols()), (count, symbols))
        self.relaunch()
        core = self.core
        self.assertEqual((manual_count(), manual_symbols()), (1, ["WIPRO"]), "after a relaunch")

    def test_a_write_by_put_or_delete_that_is_the_last_write_outlives_a_relaunch(self):
        # Each row's write is the last one before the relaunch, so no later
        # write can carry it to the disk. What the row stands on is written
        # and relaunched first; the read must not show the write's effect
        # before it, and must after it.
        profile = {"risk_comfort": "moderate", "horizon": "10y", "consent": True}
        sessions = lambda a: [s["id"] for s in a["sessions"]]
        rows = [
            # (name, writes it stands on, the write, the read, what the read shows once the write is kept)
            ("a profile saved by PUT", [],
             ("profile.save", None, profile), ("profile.get", None),
             lambda a: (a["profile"] or {}).get("horizon") == "10y"),
            ("a profile deleted by DELETE", [("profile.save", None, profile)],
             ("profile.delete", None, None), ("profile.get", None),
             lambda a: a["profile"] is None),
            ("a chat's history cleared by DELETE", [("chat.send", None, {"message": "Keep?", "session_id": "c-1"})],
             ("chat.historyClear", {"session_id": "c-1"}, None), ("chat.history", {"session_id": "c-1"}),
             lambda a: a["session_exists"] and a["messages"] == []),
            ("a chat deleted by DELETE", [("chat.send", None, {"message": "Gone?", "session_id": "c-2"})],
             ("chat.sessionDelete", {"id": "c-2"}, None), ("chat.sessions", None),
             lambda a: "c-2" not in sessions(a)),
        ]
        for name, given, (op, query, body), (read, rquery), kept in rows:
            with self.subTest(name):
                for given_op, given_query, given_body in given:
                    self.core.ok(given_op, given_query, given_body)
                self.relaunch()
                before = self.core.ok(read, rquery)
                self.assertFalse(kept(before), f"{name}: shown before the write: {before}")
                self.core.ok(op, query, body)
                self.relaunch()
                after = self.core.ok(read, rquery)
                self.assertTrue(kept(after), f"{name}: not kept at the relaunch: {after}")

    def test_the_request_log_holds_no_token_and_no_header_or_query_value(self):
        # Values no other line of the log could hold by chance.
        cookie = "tarn_session=c00kie-5ecret-93f1d2"
        api_key = "xk-5ecret-header-7a41c0"
        proxy = "Basic cHJveHk6NWVjcmV0LTI3Yjk="
        wrong = "Bearer wr0ng-t0ken-5ecret-66e8a4"
        session = "q-5ecret-session-0d52b7"
        model_key = "sk-5ecret-model-key-41d9e2"
        # Even a scenario that asks for bodies in the log: the model key rides in one.
        with open(os.path.join(self.data, "standin-scenario.json"), "w") as f:
            json.dump({"standins": {"fixtures": WEB_FIXTURES, "manifest": MANIFEST}, "log_bodies": True}, f)
        self.relaunch()
        rows = [
            # (name, method, path, query, body, extra headers, status)
            ("a read with the control token", "GET", "/state", None, None, {}, 200),
            ("the model configuration pushed", "POST", "/runtime/config", None,
             {"set": [{"scope": "llm", "values": {"LLM_PROVIDER": "openai", "LLM_API_KEY": model_key}}]}, {}, 200),
            ("a write with a cookie and a key", "PUT", "/profile", None, {"risk_comfort": "low", "consent": True},
             {"Cookie": cookie, "X-Api-Key": api_key}, 200),
            ("a delete with a proxy credential", "DELETE", "/chat/history", {"session_id": session}, None,
             {"Proxy-Authorization": proxy}, 200),
            ("a read with a query value", "GET", "/chat/history", {"session_id": session, "limit": "50"}, None, {},
             200),
            ("a wrong control token", "GET", "/state", None, None, {"Authorization": wrong}, 401),
            ("a path of no operation", "POST", "/nowhere", None, {}, {"Cookie": cookie}, 404),
        ]
        for name, method, path, query, body, headers, status in rows:
            with self.subTest(name):
                got, answer = self.core.raw(method, path, query, body, headers)
                self.assertEqual(got, status, answer)
        with open(os.path.join(self.data, "standin-log.jsonl"), "rb") as f:
            log = f.read()
        requests = [json.loads(line) for line in log.splitlines() if json.loads(line).get("event") == "request"]
        # Still a log of what was asked: each request's method and path, in order.
        self.assertEqual([(r["method"], r["path"]) for r in requests], [(row[1], row[2]) for row in rows])
        for what, value in (("the control token", self.core.token), ("a cookie", cookie), ("a key header", api_key),
                            ("a proxy credential", proxy), ("a refused token", wrong.split()[1]),
                            ("a query value", session), ("a body's model key", model_key)):
            with self.subTest(what):
                self.assertFalse(value.encode() in log, f"{what} is in the request log")

    def test_a_voice_turn_is_answered_as_its_own_turn(self):
        core = self.core
        session = core.ok("voice.sessionCreate", body={})["session_id"]
        rows = [
            ("a typed turn", "5b0f6a2e-8f43-4c1e-9a57-0c7d1f2b3e41", "How fresh is my book?"),
            ("the next turn of the session", "c3d9e0aa-1b2f-4e6d-8c71-9f0a2b4c6d58", "Open the news."),
        ]
        for name, turn_id, transcript in rows:
            with self.subTest(name):
                core.ok("voice.context", body={"snapshot": {"context_revision": "r-1"}})
                answer = core.ok("voice.turn", body={"session_id": session, "turn_id": turn_id,
                                                     "transcript": transcript, "context_revision": "r-1",
                                                     "client_context": {"context_revision": "r-1"},
                                                     "locale": "en-IN"})
                self.assertEqual(answer["turn_id"], turn_id, answer)
                self.assertIs(answer["ok"], True, answer)
                self.assertTrue(answer["display_text"], answer)
        # A turn without its id cannot be matched to a question: refused with a sentence.
        status, answer = core.call("voice.turn", body={"session_id": session, "transcript": "Hello"})
        self.assertEqual(status, 400, answer)
        self.assertRegex(answer["detail"], r"^[A-Z].*\.$")

    def test_a_research_run_moves_through_the_nine_stages_to_complete(self):
        core = self.core
        self.assertTrue(core.ok("research.open", body={"subject": "NEWCO"})["created"])
        self.assertFalse(core.ok("research.open", body={"subject": "NEWCO"})["created"])
        actions = []
        for _ in range(20):
            answer = core.ok("research.advance", body={"subject": "NEWCO", "dossier_id": "d-newco"})
            actions.append(answer["next_action"])
            if answer["next_action"] == "done":
                break
        self.assertEqual(actions, ["stage"] * 8 + ["audit", "done"])
        detail = core.ok("research.state", {"subject": "NEWCO"})
        self.assertEqual(detail["dossier"]["status"], "complete")
        self.assertEqual([s["status"] for s in detail["stages"]], ["complete"] * 9)
        # The audit the interface trusts: filed for this revision, dossier and evidence.
        audit = detail["audit"]
        self.assertEqual((audit["revision"], audit["dossier_id"], audit["input_sha256"]),
                         (detail["dossier"]["revision"], detail["dossier"]["id"], detail["audit_input_sha256"]))
        listed = {d["subject"]: d["status"] for d in core.ok("research.state")["dossiers"]}
        self.assertEqual(listed["NEWCO"], "complete")

        core.ok("research.redoStage", body={"subject": "NEWCO", "stage": "premortem"})
        detail = core.ok("research.state", {"subject": "NEWCO"})
        self.assertEqual([s["status"] for s in detail["stages"]], ["complete"] * 6 + ["pending"] * 3)
        self.assertEqual((detail["dossier"]["status"], detail["dossier"]["stage_cursor"]), ("open", "premortem"))
        self.assertEqual(core.ok("research.audit", body={"subject": "NEWCO"})["ok"], False)

        revision = detail["dossier"]["revision"]
        core.ok("research.restart", body={"subject": "NEWCO"})
        detail = core.ok("research.state", {"subject": "NEWCO"})
        self.assertEqual([s["status"] for s in detail["stages"]], ["pending"] * 9)
        self.assertEqual(detail["dossier"]["revision"], revision + 1)

    def test_an_offering_analysis_moves_by_chat_turns_until_its_cursor_stands_still(self):
        core = self.core
        opened = core.ok("ipo.open", body={"query": "Aurora Cables Limited"})
        self.assertEqual((opened["offering_id"], opened["created"]), ("ipo-aurora", False))
        cursors = [core.ok("ipo.state", {"offering_id": "ipo-aurora"})["dossier"]]
        message = "Continue the IPO research dossier for Aurora Cables Limited (offering_id ipo-aurora) from its stage."
        for _ in range(4):
            core.ok("chat.send", body={"message": message, "session_id": "default"})
            cursors.append(core.ok("ipo.state", {"offering_id": "ipo-aurora"})["dossier"]["stage_cursor"])
        self.assertIsNone(cursors[0])
        self.assertEqual(len(set(cursors[1:4])), 3, cursors)
        self.assertEqual(cursors[4], cursors[3], "the analysis ends when a turn files nothing new")
        self.assertEqual(core.ok("ipo.state", {"offering_id": "ipo-aurora"})["offering"]["name"], "Aurora Cables Limited")
        core.ok("ipo.restart", body={"offering_id": "ipo-aurora"})
        self.assertIsNone(core.ok("ipo.state", {"offering_id": "ipo-aurora"})["dossier"])

    def test_seeded_dossiers_open_with_their_detail(self):
        for subject, status in (("TCS", "complete"), ("INFY", "open"), ("HDFCBANK", "invalidated")):
            with self.subTest(subject=subject):
                detail = self.core.ok("research.state", {"subject": subject})
                self.assertEqual((detail["dossier"]["subject"], detail["dossier"]["status"]), (subject, status))
                self.assertTrue(detail["stages"])
                self.assertFalse(self.core.ok("research.open", body={"subject": subject})["created"])

    def test_plugins_install_and_remove_change_the_list(self):
        core = self.core
        listed = lambda: {p["id"]: p.get("installed") for p in core.ok("plugins.list")["plugins"]}
        self.assertEqual(listed().get("rss"), False)
        rows = [
            ("install a catalogue plugin", "plugins.install", {"id": "rss"}, {"rss": True}),
            ("install one of the user's own", "plugins.install",
             {"manifest": {"id": "my-prices", "name": "My prices", "kind": "prices"}, "confirmation": None},
             {"my-prices": True}),
            ("remove the user's own", "plugins.remove", {"id": "my-prices"}, {"my-prices": None}),
            ("remove a catalogue plugin", "plugins.remove", {"id": "rss"}, {"rss": False}),
        ]
        for name, op, body, expected in rows:
            with self.subTest(name):
                self.assertTrue(core.ok(op, body=body)["ok"])
                now = listed()
                for plugin_id, installed in expected.items():
                    self.assertEqual(now.get(plugin_id), installed)

    def test_refusals_name_what_is_not_served(self):
        rows = [
            ("a path of no operation", ("GET", "/nowhere", None, None), 404),
            ("a known path with another method", ("DELETE", "/state", None, None), 404),
            ("an operation nobody calls", ("GET", "/health", None, None), 404),
            ("a dossier that does not exist", ("POST", "/research/advance", None, {"subject": "NOPE"}), 404),
            ("an unreadable configuration", ("POST", "/runtime/config", None, {"set": [{"scope": 1}]}), 400),
            ("a body of a shape it does not expect", ("POST", "/research/brief", None,
                                                      {"subject": "TCS", "falsifiers": 5}), 500),
        ]
        for name, request, status in rows:
            with self.subTest(name):
                got, answer = self.core.raw(*request)
                self.assertEqual(got, status, answer)
                self.assertEqual(answer["ok"], False)
                self.assertRegex(answer["detail"], r"^[A-Z].*\.$")

    def test_state_reports_a_version_and_an_uptime_that_counts(self):
        first = self.core.ok("state.get")
        self.assertTrue(first["version"])
        time.sleep(1.2)
        self.assertGreaterEqual(self.core.ok("state.get")["uptime_s"], first["uptime_s"] + 1)


class DelayedRoute(CoreCase):
    """A route held by its delay while the core is asked to shut down: a host
    cancels its requests and then stops the core, and the close of a
    cancelled request's connection may reach the core after the shutdown."""

    scenario = {"routes": {"/state": {"delay": 30.0}}}

    def events(self, kind):
        with open(os.path.join(self.data, "standin-log.jsonl"), "rb") as f:
            return [e for e in map(json.loads, f.read().splitlines()) if e.get("event") == kind]

    def held_request(self):
        """A connection whose GET /state the core has logged and now holds."""
        port = int(self.core.base.rsplit(":", 1)[1])
        held = socket.create_connection(("127.0.0.1", port), timeout=10)
        held.sendall(f"GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {self.core.token}\r\n"
                     "Content-Length: 0\r\n\r\n".encode())
        deadline = time.monotonic() + 20
        while not any(e["path"] == "/state" for e in self.events("request")):
            self.assertLess(time.monotonic(), deadline, "the held request was never logged")
            time.sleep(0.01)
        return held

    def test_a_close_that_arrives_after_the_shutdown_is_logged_before_the_exit(self):
        held = self.held_request()
        status, _ = self.core.raw("POST", "/shutdown")
        self.assertEqual(status, 200)
        # The core has answered and is settling; the held request's client
        # leaves only now.
        time.sleep(0.2)
        held.close()
        self.assertEqual(self.core.process.wait(timeout=20), 0)
        self.assertEqual([e["path"] for e in self.events("closed_early")], ["/state"])

    def test_a_held_request_whose_client_stays_does_not_hold_the_exit(self):
        with self.held_request():
            self.assertEqual(self.core.raw("POST", "/shutdown")[0], 200)
            # Well before the route's 30 s delay ends, with the client still there.
            self.assertEqual(self.core.process.wait(timeout=20), 0)
        self.assertEqual(self.events("closed_early"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
