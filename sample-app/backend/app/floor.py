"""This computer's place in the clinic: whether it is the main computer, who
works on which device now, the backup computers that could take over, and
the sync state with the cloud."""

import ipaddress
import socket

from psycopg.types.json import Jsonb

# A device counts as working while it was seen this recently; the desk polls
# every few seconds while someone is signed in.
PRESENCE_WINDOW = "2 minutes"
COMPUTER_SETTING = "computer"
CLOUD_PEER = "cloud"

MAIN_TITLE = "الكمبيوتر الرئيسي"
BACKUP_TITLE = "كمبيوتر احتياطي"


class MoveError(Exception):
    def __init__(self, status: int, message: str):
        super().__init__(message)
        self.status = status
        self.message = message


def _computer(db) -> dict:
    row = db.execute("SELECT value FROM public.hub_settings WHERE key = %s", (COMPUTER_SETTING,)).fetchone()
    value = row["value"] if row and isinstance(row["value"], dict) else {}
    return {"role": value.get("role", "main"), **value}


def is_this_computer(address: str) -> bool:
    """Whether a client address belongs to the hub's own computer."""
    try:
        parsed = ipaddress.ip_address(address)
    except ValueError:
        return False
    if getattr(parsed, "ipv4_mapped", None):
        parsed = parsed.ipv4_mapped
    if parsed.is_loopback:
        return True
    try:
        own = {info[4][0] for info in socket.getaddrinfo(socket.gethostname(), None)}
    except OSError:
        return False
    return str(parsed) in own


def role(db) -> dict:
    computer = _computer(db)
    main = computer["role"] == "main"
    return {
        "role": computer["role"],
        "title": MAIN_TITLE if main else BACKUP_TITLE,
        "computer_name": socket.gethostname(),
    }


def sync_status(db) -> dict:
    peer = db.execute(
        "SELECT last_sent_id, last_received_at, last_error FROM sync.peers WHERE peer = %s", (CLOUD_PEER,)
    ).fetchone()
    last_sent = peer["last_sent_id"] if peer else 0
    # Only clinics that keep their data in the cloud have anything to send.
    pending = db.execute(
        "SELECT count(*) AS n FROM sync.changes ch"
        " JOIN public.clinics c ON c.id = ch.clinic_id AND c.data_mode = 'cloud_sync'"
        " WHERE ch.id > %s AND ch.origin IS NULL",
        (last_sent,),
    ).fetchone()["n"]
    error = peer["last_error"] if peer else None
    received = peer["last_received_at"] if peer else None
    return {
        "sync_status": "error" if error else ("ok" if received else "idle"),
        "sync_error": error,
        "pending": pending,
        "last_pulled_at": received.isoformat() if received else None,
    }


def record_sync(db, error: str | None) -> None:
    """Stores the outcome of a sync: the time on success, the error otherwise."""
    db.execute(
        "INSERT INTO sync.peers AS p (peer, last_received_at, last_error, updated_at)"
        " VALUES (%s, CASE WHEN %s::text IS NULL THEN now() END, %s, now())"
        " ON CONFLICT (peer) DO UPDATE SET"
        "   last_received_at = CASE WHEN EXCLUDED.last_error IS NULL THEN now() ELSE p.last_received_at END,"
        "   last_error = EXCLUDED.last_error, updated_at = now()",
        (CLOUD_PEER, error, error),
    )


def clinics_in_cloud(db) -> int:
    return db.execute("SELECT count(*) AS n FROM public.clinics WHERE data_mode = 'cloud_sync'").fetchone()["n"]


def seen(db, account_id: str, clinic_id: str, address: str) -> None:
    """Records that the account works now on the device at the address. A
    browser device is known by its address."""
    device = db.execute(
        "SELECT id FROM public.devices"
        " WHERE clinic_id = %s AND kind = 'workstation' AND platform = 'browser' AND name = %s"
        "   AND revoked_at IS NULL ORDER BY registered_at LIMIT 1",
        (clinic_id, address),
    ).fetchone()
    if device is None:
        device = db.execute(
            "INSERT INTO public.devices (clinic_id, name, kind, platform, registered_by, last_seen_at)"
            " VALUES (%s, %s, 'workstation', 'browser', %s, now()) RETURNING id",
            (clinic_id, address, account_id),
        ).fetchone()
    else:
        db.execute("UPDATE public.devices SET last_seen_at = now() WHERE id = %s", (device["id"],))
    db.execute(
        "INSERT INTO public.presence (profile_id, device_id, clinic_id, status, last_seen_at)"
        " VALUES (%s, %s, %s, 'online', now())"
        " ON CONFLICT (profile_id, device_id) DO UPDATE SET status = 'online', last_seen_at = now()",
        (account_id, device["id"], clinic_id),
    )


def floor(db, clinic_id: str) -> dict:
    computer = _computer(db)
    people = db.execute(
        "SELECT p.full_name, a.email, s.role, d.name AS address"
        " FROM public.presence pr"
        " JOIN public.devices d ON d.id = pr.device_id"
        " JOIN public.profiles p ON p.id = pr.profile_id"
        " JOIN auth.accounts a ON a.id = pr.profile_id"
        " LEFT JOIN public.clinic_staff s ON s.clinic_id = pr.clinic_id AND s.user_id = pr.profile_id"
        " WHERE pr.clinic_id = %s AND pr.status = 'online'"
        "   AND pr.last_seen_at > now() - %s::interval"
        " ORDER BY pr.last_seen_at DESC",
        (clinic_id, PRESENCE_WINDOW),
    ).fetchall()
    devices = [
        {
            "name": person["full_name"] or None,
            "email": person["email"],
            "role": person["role"],
            "here": is_this_computer(person["address"]),
            "address": person["address"],
        }
        for person in people
    ]
    # A backup computer is another hub registered for the clinic that has not
    # been revoked; its registering account is the one that takes over.
    offers = db.execute(
        "SELECT d.id, d.name AS computer_name, p.full_name"
        " FROM public.devices d LEFT JOIN public.profiles p ON p.id = d.registered_by"
        " WHERE d.clinic_id = %s AND d.kind = 'hub' AND d.revoked_at IS NULL"
        " ORDER BY d.registered_at",
        (clinic_id,),
    ).fetchall()
    return {
        "main": computer["role"] == "main",
        "devices": devices,
        "backups": [
            {"id": str(o["id"]), "computer_name": o["computer_name"], "full_name": o["full_name"] or None}
            for o in offers
        ],
        "backups_offline": False,
    }


def move(db, clinic_id: str, offer_id: str) -> None:
    """Hands the clinic over to the backup computer: this one stops being the
    main computer."""
    if _computer(db)["role"] != "main":
        raise MoveError(409, "This computer is not the main computer")
    offer = db.execute(
        "SELECT id FROM public.devices"
        " WHERE id::text = %s AND clinic_id = %s AND kind = 'hub' AND revoked_at IS NULL",
        (offer_id, clinic_id),
    ).fetchone()
    if offer is None:
        raise MoveError(404, "No such backup computer")
    db.execute(
        "INSERT INTO public.hub_settings (key, value, updated_at) VALUES (%s, %s, now())"
        " ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = now()",
        (COMPUTER_SETTING, Jsonb({"role": "backup", "moved_to": str(offer["id"])})),
    )
