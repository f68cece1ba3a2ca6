// SPDX-License-Identifier: MIT
// The heading and the one paragraph that open each view but the tree.
import React from "react";
import { Content, Title } from "./pf.js";

export function ViewIntro({ title, help }) {
  return (
    <>
      <Title headingLevel="h2" size="lg">
        {title}
      </Title>
      <Content component="p">{help}</Content>
    </>
  );
}
