"""The feeds as the hub asks them: loopback feed servers, the real client."""

import json
import os
import subprocess

from update_support import FeedServer, driver_binary

CURRENT = "2026.11.30.1"


def look(*feeds):
    out = subprocess.run([driver_binary(), "look"] + list(feeds), capture_output=True, text=True,
                         timeout=60, env={"PATH": "/usr/bin:/bin"})
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def offer(version="", file_url="", signature=""):
    return {"version": version, "file_url": file_url, "signature": signature}


def test_a_relative_download_lies_beside_the_feed_and_keeps_its_signature():
    with FeedServer() as server:
        server.serve("/downloads/latest.json",
                     '{"version":"2026.12","darwin_amd64_ed25519":" c2lnbmF0dXJl "}')
        assert look(server.url("/downloads/latest.json")) == offer(
            "2026.12", server.url("/downloads/Zorvin-Mac-Intel.zip"), "c2lnbmF0dXJl")


def test_blank_first_member_falls_to_the_second():
    with FeedServer() as server:
        server.serve("/feed.json", '{"version":"2026.12","darwin_amd64":"   ",'
                                   '"mac_intel":"https://cdn.example.invalid/Z.zip"}')
        assert look(server.url("/feed.json")) == offer("2026.12", "https://cdn.example.invalid/Z.zip")


def test_the_first_of_equal_versions_wins_and_a_newer_one_replaces_it():
    with FeedServer() as server:
        server.serve("/a.json", '{"version":"2026.12.1","darwin_amd64":"/a.zip"}')
        server.serve("/b.json", '{"version":"2026.12.1.0","darwin_amd64":"/b.zip"}')
        server.serve("/c.json", '{"version":"2027.1","darwin_amd64":"/c.zip"}')
        assert look(server.url("/a.json"), server.url("/b.json")) == offer(
            "2026.12.1", server.url("/a.zip"))
        assert look(server.url("/a.json"), server.url("/c.json"), server.url("/b.json")) == offer(
            "2027.1", server.url("/c.zip"))


def test_unusable_feeds_are_skipped():
    with FeedServer() as server, FeedServer() as closed:
        dead = closed.url("/latest.json")
    with FeedServer() as server:
        server.serve("/number.json", '{"version":2027,"darwin_amd64":"/n.zip"}')
        server.serve("/broken.json", '{"version":"2027.1",')
        server.serve("/error.json", '{"version":"2027.1"}', status=500)
        server.serve("/good.json", '{"version":"2026.12","darwin_amd64":"/g.zip"}')
        feeds = [dead] + [server.url(p) for p in
                          ("/missing.json", "/number.json", "/broken.json", "/error.json",
                           "/good.json")]
        assert look(*feeds) == offer("2026.12", server.url("/g.zip"))
        asked = [path for path, _ in server.requests]
        assert asked == ["/missing.json", "/number.json", "/broken.json", "/error.json",
                         "/good.json"]


def test_nothing_newer_than_the_running_version_is_offered():
    with FeedServer() as server:
        server.serve("/same.json", '{"version":"%s","darwin_amd64":"/s.zip"}' % CURRENT)
        server.serve("/older.json", '{"version":"2026.11.30","darwin_amd64":"/o.zip"}')
        server.serve("/beta.json", '{"version":"2027.1-beta","darwin_amd64":"/b.zip"}')
        assert look(server.url("/same.json"), server.url("/older.json"),
                    server.url("/beta.json")) == offer()


def test_redirects_are_followed_and_resolution_uses_the_feeds_own_url():
    with FeedServer() as server:
        server.redirect("/latest.json", server.url("/channel/stable.json"))
        server.serve("/channel/stable.json", '{"version":"2026.12","darwin_amd64":"Z.zip"}')
        assert look(server.url("/latest.json")) == offer("2026.12", server.url("/Z.zip"))


def peak_kib_of_look(*feeds):
    """The offer and the driver's peak resident memory in KiB."""
    process = subprocess.Popen([driver_binary(), "look"] + list(feeds), stdout=subprocess.PIPE,
                               env={"PATH": "/usr/bin:/bin"})
    out = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    assert process.returncode == 0
    return json.loads(out), usage.ru_maxrss


def test_a_feed_body_past_its_limit_is_not_read_into_memory():
    allowance_kib = 8 << 10
    with FeedServer() as server:
        server.serve("/good.json", '{"version":"2026.12","darwin_amd64":"/g.zip"}')
        server.serve_endless("/endless.json")
        server.serve_announcing("/huge.json", 2 << 30)
        good = offer("2026.12", server.url("/g.zip"))
        found, idle_kib = peak_kib_of_look(server.url("/good.json"))
        assert found == good
        for path in ("/endless.json", "/huge.json"):
            found, peak_kib = peak_kib_of_look(server.url(path), server.url("/good.json"))
            assert found == good, path
            assert peak_kib - idle_kib < allowance_kib, path
        # The endless body was cut near the limit, not read to its end.
        assert server.sent["/endless.json"] < 64 << 20
