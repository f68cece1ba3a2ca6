// SPDX-License-Identifier: MIT
import "@patternfly/react-core/dist/styles/base.css";
import "./app.css";

import React from "react";
import { createRoot } from "react-dom/client";

import { App } from "./app.jsx";
import { T } from "./strings.js";
import { startSession } from "./tavoctl.js";

document.title = T.pageTitle;
if (window.cockpit && window.cockpit.language) document.documentElement.lang = window.cockpit.language;
startSession();
createRoot(document.getElementById("app")).render(<App />);
