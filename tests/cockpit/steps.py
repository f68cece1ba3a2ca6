# SPDX-License-Identifier: MIT
"""The steps a person takes on the page (open a group, choose a node, type
into a field) and the checks made on every main view: a screenshot kept in
the build directory and axe-core with no serious or critical violation."""
import json
import os
import tempfile

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

import rig

SHOTS = os.environ.get("TAVO_COCKPIT_SHOTS") or os.path.join(tempfile.gettempdir(), "tavo-cockpit-shots")
# A row's own button, not those of the rows below it.
NODE_BUTTON = ":scope > div .pf-v6-c-tree-view__node"

# A person's pointer rests on a control before pressing it, and a press
# lasts about a tenth of a second; the hand then stays still while the
# page works.
REST_S = 0.15
PRESS_S = 0.08
STILL_S = 0.1

AXE = os.environ.get("TAVO_AXE") or os.path.join(rig.TOP, "cockpit", "node_modules", "axe-core", "axe.min.js")


def xq(text):
    """A string literal of XPath 1.0 for any text."""
    if "'" not in text:
        return f"'{text}'"
    return "concat(" + ", \"'\", ".join(f"'{p}'" for p in text.split("'")) + ")"


class PageDriver:
    """The page as a person uses it."""

    def __init__(self, d, console):
        self.d = d
        self.console = console
        self.wait = WebDriverWait(d, 20, poll_frequency=0.05)

    def open(self):
        self.d.get(self.console.url)
        self.d.get_log("browser")  # only this page's messages count
        self.tree_item("/" + self.first_root_child())
        return self

    def first_root_child(self):
        li = self.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "li[role=treeitem]"))
        return li[0].get_attribute("id").lstrip("/")

    def tree_item(self, path):
        return self.wait.until(lambda d: d.find_element(By.XPATH, f"//li[@id={xq(path)}]"))

    def click_node(self, path):
        self.node_button(path).click()
        return self.tree_item(path)

    def press(self, element):
        """Clicks as a person's hand does: the pointer comes to rest on the
        control, and the button goes down and up a moment later. (A
        WebDriver click moves, presses and releases at one instant, so
        that the pointer's arrival and the press, which come well before a
        person's click, land on the work that the click starts.) The
        driver answers only once the hand has been still a while: its
        answer, and this process's reading of it, would otherwise run
        beside the work the click starts and, on two cores, take the
        processor from the page, the console and the daemon."""
        (ActionChains(self.d).move_to_element(element).pause(REST_S)
         .click_and_hold().pause(PRESS_S).release().pause(STILL_S).perform())

    def node_button(self, path):
        return self.tree_item(path).find_element(By.CSS_SELECTOR, NODE_BUTTON)

    def expand(self, path, child=None):
        li = self.click_node(path)
        self.wait.until(lambda d: li.get_attribute("aria-expanded") == "true")
        if child:
            self.tree_item(child)

    def choose(self, path):
        self.click_node(path)
        return self.details_showing(path)

    def details_showing(self, path):
        def ready(d):
            el = d.find_elements(By.ID, "tavo-details")
            if not el or path not in el[0].text or "Tag" not in el[0].text:
                return False
            return el[0]
        return self.wait.until(ready)

    def wait_text(self, css, text):
        def found(d):
            for el in d.find_elements(By.CSS_SELECTOR, css):
                if text in el.text:
                    return el
            return False
        return self.wait.until(found, f"{text!r} in {css}")

    def fill(self, element_id, value):
        el = self.wait.until(lambda d: d.find_element(By.ID, element_id))
        el.send_keys(Keys.CONTROL, "a")
        el.send_keys(Keys.DELETE)
        if value:
            el.send_keys(value)
        return el

    def button(self, label, within=None):
        scope = within or self.d
        return self.wait.until(lambda d: next(
            (b for b in scope.find_elements(By.XPATH, f".//button[normalize-space()={xq(label)}]")
             if b.is_displayed()), False), f"button {label}")

    def tab(self, label):
        self.button(label).click()

    def alert(self):
        return self.wait.until(lambda d: d.find_element(By.CSS_SELECTOR, ".tavo-trouble"))

    def shot_and_axe(self, name):
        """Keeps a screenshot of the view and checks it with axe-core."""
        self.d.save_screenshot(os.path.join(SHOTS, name + ".png"))
        if not os.path.exists(AXE):
            return None  # the test that needs axe says so
        with open(AXE) as f:
            self.d.execute_script(f.read())
        result = self.d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, {resultTypes: ['violations']})"
            ".then(r => done(JSON.stringify(r.violations)), e => done(JSON.stringify({error: String(e)})));")
        violations = json.loads(result)
        assert not isinstance(violations, dict), violations
        bad = [v for v in violations if v.get("impact") in ("serious", "critical")]
        with open(os.path.join(SHOTS, name + ".axe.json"), "w") as f:
            json.dump(violations, f, indent=1)
        assert not bad, f"{name}: " + "; ".join(
            f"{v['id']} ({v['impact']}): {v['help']} at {[n['target'] for n in v['nodes']][:3]}"
            for v in bad)
        return violations

    def timing(self, what, path):
        """The page's own time for a level, from window.tavoTimings."""
        def found(d):
            for t in d.execute_script("return window.tavoTimings || []"):
                if t["what"] == what and t["path"] == path:
                    return t["ms"]
            return None
        return self.wait.until(found, f"the page's timing of {what} {path}")

    def csp_violations(self):
        return [e["message"] for e in self.d.get_log("browser")
                if "Content Security Policy" in e.get("message", "")
                or "Refused to" in e.get("message", "")]
