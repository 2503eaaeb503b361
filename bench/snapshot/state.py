"""The peer of the project-state benchmark: Python's sqlite3 reading the tables a project
snapshot holds and printing them as one JSON document, as a short script written for the job
would. JSON columns are decoded so the document carries values, not JSON inside strings; the
per-timeline lists are keyed by timeline id; keys are sorted, as in the text get_project_state
answers. The document is printed compact by json.dumps with its defaults otherwise: that is the
C encoder, Python's fastest way to JSON (indenting, or json.dump to a file, would take the
pure-Python encoder, several times slower), so the peer is as quick as Python gets.

It reports on standard error how long its own work took (from opening the database to the
last byte written), without the interpreter's start-up: "work_ms <milliseconds>".

Usage: python3 state.py PROJECT_DB
"""
import json
import sqlite3
import sys
import time


def rows(db, sql):
    cur = db.execute(sql)
    names = [d[0] for d in cur.description]
    out = []
    for row in cur:
        item = {}
        for name, value in zip(names, row):
            if name.endswith("_json"):
                name = name[: -len("_json")]
                if value is not None:
                    value = json.loads(value)
            item[name] = value
        out.append(item)
    return out


def main():
    start = time.perf_counter()
    db = sqlite3.connect("file:" + sys.argv[1] + "?mode=ro", uri=True)
    db.execute("BEGIN")
    timelines = rows(db, "SELECT * FROM timelines ORDER BY created_at")
    tracks = rows(db, "SELECT * FROM tracks ORDER BY order_index")
    clips = rows(db, "SELECT t.timeline_id AS timeline_of_track, c.* FROM clips c "
                     "JOIN tracks t ON t.id = c.track_id ORDER BY c.start_frame")
    markers = rows(db, "SELECT * FROM markers ORDER BY frame")
    transitions = rows(db, "SELECT t.timeline_id AS timeline_of_track, x.* FROM transitions x "
                           "JOIN tracks t ON t.id = x.track_id ORDER BY t.order_index")
    by_timeline = {name: {t["id"]: [] for t in timelines} for name in ("tracks", "clips", "markers", "transitions")}
    for t in tracks:
        by_timeline["tracks"].setdefault(t["timeline_id"], []).append(t)
    for c in clips:
        by_timeline["clips"].setdefault(c.pop("timeline_of_track"), []).append(c)
    for m in markers:
        by_timeline["markers"].setdefault(m["timeline_id"], []).append(m)
    for x in transitions:
        by_timeline["transitions"].setdefault(x.pop("timeline_of_track"), []).append(x)
    state = {
        "meta": rows(db, "SELECT * FROM project_meta LIMIT 1")[0],
        "timelines": timelines,
        "tracks_by_timeline": by_timeline["tracks"],
        "clips_by_timeline": by_timeline["clips"],
        "markers_by_timeline": by_timeline["markers"],
        "transitions": by_timeline["transitions"],
        "containers": rows(db, "SELECT * FROM containers ORDER BY created_at"),
        "nodes": rows(db, "SELECT * FROM graph_nodes ORDER BY created_at"),
        "edges": rows(db, "SELECT * FROM graph_edges"),
        "bin_media": rows(db, "SELECT * FROM media_items ORDER BY created_at DESC"),
        "jobs": rows(db, "SELECT * FROM async_jobs ORDER BY created_at DESC"),
        "pending_feedback": rows(db, "SELECT * FROM pending_feedback ORDER BY created_at DESC LIMIT 50"),
    }
    db.rollback()
    sys.stdout.write(json.dumps(state, sort_keys=True))
    sys.stdout.write("\n")
    sys.stdout.flush()
    sys.stderr.write("work_ms %.3f\n" % ((time.perf_counter() - start) * 1000.0))


main()
