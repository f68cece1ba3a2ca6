# SPDX-License-Identifier: MIT
"""The page "Adapter" in a real browser, against a real cockpit-ws and
tavosim, used as a person would: open groups, filter, set values, run an
action, watch a value, compare with a snapshot, lose the daemon and retry."""
import json
import os
import time

import pytest
from selenium.webdriver.common.by import By

import rig
from steps import AXE, PageDriver


def sets_sent(sim):
    """How many set_property_val requests the daemon has served."""
    return sum(1 for e in sim.control(cmd="log")["log"] if e["api"] == 107)


def test_tree_details_and_values(page, sim):
    page.open()
    page.expand("/Port", "/Port/Network")
    page.expand("/Port/Network", "/Port/Network/MTU")
    # A property's row shows its value; its details the type and limits.
    page.wait_text("li[id='/Port/Network/MTU']", "1500")
    details = page.choose("/Port/Network/MTU")
    for text in ("integer", "576 to 9000", "Largest frame payload in bytes", "Not persistent"):
        assert text in details.text
    page.shot_and_axe("tree-property")

    # Out of the limits: refused in the page, nothing sent.
    sim.control(cmd="log_clear")
    page.fill("tavo-new-value", "99999")
    page.button("Set").click()
    page.wait_text(".tavo-check", "Out of range: 576 to 9000")
    page.fill("tavo-new-value", "15x")
    page.button("Set").click()
    page.wait_text(".tavo-check", "Not an integer")
    assert sets_sent(sim) == 0
    page.shot_and_axe("tree-invalid-value")

    # Within them: the daemon takes it, and the tree shows the new value.
    page.fill("tavo-new-value", "9000")
    page.button("Set").click()
    page.wait_text(".tavo-done", "9000")
    assert sim.get("/Port/Network/MTU") == "9000"
    page.wait_text("li[id='/Port/Network/MTU']", "9000")

    # A value the page cannot judge: the daemon's own text beside the field.
    page.expand("/Adapter", "/Adapter/Temperature")
    page.choose("/Adapter/Temperature")
    page.fill("tavo-new-value", "50")
    page.button("Set").click()
    refusal = page.wait_text(".tavo-refusal", "Read only property")
    assert "/Adapter/Temperature" in refusal.text
    page.wait_text("#tavo-details", "Yes: the daemon refuses writes")
    assert sim.get("/Adapter/Temperature") == "47"

    # A group: its instances and children.
    details = page.choose("/Port")
    page.wait_text("#tavo-details", "Instances")
    assert "Instances\n0\n" in details.text or "Instances 0" in details.text, details.text
    for name in ("Network", "Link", "Statistics"):
        assert name in details.text
    page.shot_and_axe("tree-group")


@pytest.mark.parametrize("text,shown,hidden", [
    ("mtu", ["/Port/Network/MTU"], ["/Adapter", "/iSCSI"]),
    ("/iSCSI/Init", ["/iSCSI/Initiator", "/iSCSI/Initiator/Name"], ["/Port", "/Adapter"]),
])
def test_filter(page, text, shown, hidden):
    page.open()
    box = page.d.find_element(By.CSS_SELECTOR, ".tavo-filter input")
    box.send_keys(text)
    for p in shown:
        assert page.tree_item(p).is_displayed()
    page.wait_text(".tavo-filter-status", "match")
    for p in hidden:
        assert not page.d.find_elements(By.XPATH, f"//li[@id='{p}']")
    if text == "mtu":
        page.shot_and_axe("tree-filter")


def test_action_with_parameters(page, sim):
    page.open()
    page.expand("/iSCSI", "/iSCSI/Targets")
    page.expand("/iSCSI/Targets", "/iSCSI/Targets/AddTarget")
    details = page.choose("/iSCSI/Targets/AddTarget")
    page.wait_text("#tavo-details", "Address")
    assert "mandatory" in details.text and "the daemon's default" in details.text

    # Missing and malformed parameters never reach the daemon.
    sim.control(cmd="log_clear")
    page.button("Run").click()
    page.wait_text(".tavo-check", "This parameter is mandatory")
    page.fill("tavo-param-0", "disk7")
    page.fill("tavo-param-1", "10.0.0.300")
    page.button("Run").click()
    page.wait_text(".tavo-check", "Not an IPv4 address")
    assert not any(e["api"] == 109 for e in sim.control(cmd="log")["log"])
    page.shot_and_axe("action-invalid")

    page.fill("tavo-param-1", "10.0.0.7")
    page.button("Run").click()
    answer = page.wait_text(".tavo-run-answer", "/iSCSI/Targets/disk7")
    assert "/iSCSI/Targets/disk7/Address" in answer.text
    page.shot_and_axe("action-done")
    assert sim.tavoctl("get", "/iSCSI/Targets/disk7/Address").stdout.strip() == "10.0.0.7"

    # The new node is persistent, with what the daemon keeps for it.
    page.tab("Persistent nodes")
    node = page.wait_text(".tavo-persistent-node", "/iSCSI/Targets/disk7")
    assert "/iSCSI/Targets/AddTarget" in node.text and "disk7, 10.0.0.7" in node.text
    page.shot_and_axe("persistent")

    # A created node opens from the answer, and shows whose it is.
    page.tab("Tree")
    page.d.find_element(By.XPATH, "//*[contains(@class,'tavo-created')]//button[normalize-space()="
                                  "'/iSCSI/Targets/disk7/Address']").click()
    page.details_showing("/iSCSI/Targets/disk7/Address")
    page.wait_text("#tavo-details", "made by /iSCSI/Targets/AddTarget")


def test_live_view_follows_a_change(page, sim):
    interval = 1.0
    page.open()
    page.expand("/Adapter", "/Adapter/Temperature")
    page.choose("/Adapter/Temperature")
    page.button("Watch in the live view").click()
    page.fill("tavo-interval", str(interval))
    card = page.wait_text(".tavo-live-card", "47")
    sim.set("/Adapter/Temperature", 99)
    changed = time.monotonic()
    # Two poll intervals, and the time one read of the value takes.
    page.wait.until(lambda d: "99" in card.find_element(By.CSS_SELECTOR, ".tavo-live-value").text)
    assert time.monotonic() - changed <= 2 * interval + 1.0
    chart = card.find_element(By.CSS_SELECTOR, "svg.tavo-spark")
    page.wait.until(lambda d: "from 47 to 99" in chart.get_attribute("aria-label"))
    # A path that is no integer property is not taken.
    page.fill("tavo-live-path", "/Adapter/Serial")
    page.button("Add").click()
    page.wait_text(".tavo-live-form", "Only integer properties can be watched")
    page.shot_and_axe("live")


def test_compare_with_snapshot(page, sim, work):
    snapshot = os.path.join(work, "snap.json")
    sim.tavoctl("snapshot", "-o", snapshot)
    sim.set("/Port/Network/MTU", 9000)
    sim.tavoctl("run", "/iSCSI/Targets/AddTarget", "Name=extra", "Address=10.0.0.9")
    page.open()
    page.tab("Compare with snapshot")
    page.d.find_element(By.ID, "tavo-snapshot-file").send_keys(snapshot)
    page.button("Compare").click()
    page.wait_text(".tavo-diff-changed", "~ /Port/Network/MTU = 1500 -> 9000")
    added = page.wait_text(".tavo-diff-added", "+ /iSCSI/Targets/extra").text
    assert "+ /iSCSI/Targets/extra" in added and "+ /iSCSI/Targets/extra/Address = 10.0.0.9" in added
    page.shot_and_axe("compare")

    # Not a snapshot: tavoctl's reason beside the field.
    bad = os.path.join(work, "bad.json")
    with open(bad, "w") as f:
        json.dump({"hello": 1}, f)
    page.d.find_element(By.ID, "tavo-snapshot-file").send_keys(bad)
    page.button("Compare").click()
    page.wait_text(".tavo-compare-problem", "not a snapshot")


def test_no_daemon_then_retry(page, sim):
    page.open()
    sim.stop()
    page.click_node("/Port")
    alert = page.alert()
    assert alert.get_attribute("data-kind") == "no-daemon", alert.text
    assert "No daemon answers" in alert.text and "Retry" in alert.text
    page.shot_and_axe("alert-no-daemon")
    sim.start()  # the same port again
    page.button("Retry").click()
    page.wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, ".tavo-trouble"))
    page.expand("/Port", "/Port/Network")


def test_tree_by_keyboard(page, sim):
    """Up and down move between the rows shown, right opens a group and
    moves into it, left goes back up and closes it."""
    from selenium.webdriver.common.keys import Keys
    page.open()
    node = lambda p: page.tree_item(p).find_element(
        By.CSS_SELECTOR, ":scope > div .pf-v6-c-tree-view__node")
    focused = lambda: page.d.switch_to.active_element
    node("/Port").send_keys(Keys.ARROW_RIGHT)
    page.wait.until(lambda d: page.tree_item("/Port").get_attribute("aria-expanded") == "true")
    page.tree_item("/Port/Network")
    focused().send_keys(Keys.ARROW_RIGHT)
    assert focused() == node("/Port/Network")
    focused().send_keys(Keys.ARROW_DOWN)
    assert focused() != node("/Port/Network")
    focused().send_keys(Keys.ARROW_UP)
    assert focused() == node("/Port/Network")
    focused().send_keys(Keys.ARROW_LEFT)
    assert focused() == node("/Port")
    focused().send_keys(Keys.ARROW_LEFT)
    page.wait.until(lambda d: page.tree_item("/Port").get_attribute("aria-expanded") == "false")


def test_timeout_and_lost_connection(page, sim):
    page.open()
    # A daemon that takes longer than the page's bound of a call.
    rule = sim.control(cmd="fault_add", rule="api=get_child_tags,delay=8000")["id"]
    page.click_node("/Port")
    alert = page.alert()
    assert alert.get_attribute("data-kind") == "timeout", alert.text
    assert "did not answer in time" in alert.text
    sim.control(cmd="fault_remove", id=rule)
    time.sleep(3.5)  # the held answer goes out before the next request
    page.button("Retry").click()
    page.wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, ".tavo-trouble"))
    page.tree_item("/Adapter")  # the retry has read the root before the next fault
    # A daemon that drops the connection in the middle of a call.
    sim.control(cmd="fault_add", rule="api=get_child_tags,close=mid")
    page.click_node("/Adapter")
    alert = page.alert()
    assert alert.get_attribute("data-kind") == "lost", alert.text


@pytest.fixture
def big(work):
    tree = rig.bulk_tree()
    assert rig.count_nodes(tree) == 2000
    s = rig.Sim(work, tree)
    yield s
    s.stop()


def test_large_tree(driver, work, big):
    console = rig.Console(work, big.port)
    try:
        page = PageDriver(driver, console)
        page.open()
        page.tree_item("/Rack0")
        page.expand("/Bulk", "/Bulk/Counter199")
        rows = driver.find_elements(By.XPATH, "//li[@id='/Bulk']/ul//li[@role='treeitem']")
        assert len(rows) == 200
        page.shot_and_axe("large-tree")
        timings = driver.execute_script("return window.tavoTimings")
        assert {t["what"] for t in timings} >= {"first-level", "expand"}
        assert [t["count"] for t in timings if t["what"] == "expand"] == [200]
        # Choosing a row of the group marks it, and it alone.
        chosen = lambda: [li.get_attribute("id") for li in driver.find_elements(
            By.CSS_SELECTOR, "li[aria-selected=true]")] + [b.find_element(By.XPATH, "ancestor::li[1]").get_attribute(
                "id") for b in driver.find_elements(By.CSS_SELECTOR, "button.pf-m-current")]
        page.choose("/Bulk/Counter005")
        assert chosen() == ["/Bulk/Counter005"] * 2
        page.choose("/Bulk/Counter007")
        assert chosen() == ["/Bulk/Counter007"] * 2
        # A reload reads the tree again and keeps the group open, with the
        # values of now.
        big.set("/Bulk/Counter003", 4711)
        page.button("Reload the tree").click()
        page.wait_text("li[id='/Bulk/Counter003']", "4711")
        assert page.tree_item("/Bulk").get_attribute("aria-expanded") == "true"
        assert len(driver.find_elements(By.XPATH, "//li[@id='/Bulk']/ul//li[@role='treeitem']")) == 200
        assert chosen() == ["/Bulk/Counter007"] * 2
        # The filter reads the whole tree once and finds a deep node.
        driver.find_element(By.CSS_SELECTOR, ".tavo-filter input").send_keys("Rack9/Card3/Value17")
        page.tree_item("/Rack9/Card3/Value17")
        page.wait_text(".tavo-filter-status", "1 node matches")
    finally:
        console.stop()


def test_accessibility_checker_present():
    if not os.path.exists(AXE):
        pytest.skip("axe-core is not installed: run npm ci in cockpit/")
