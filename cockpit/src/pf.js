// SPDX-License-Identifier: MIT
// The PatternFly components the page uses, each from its own module: the
// package's index would bring every component's style sheet into the
// bundle (they are side effects), and a page with the whole of them spends
// its time matching rules it never uses.
export { Alert, AlertActionLink } from "@patternfly/react-core/dist/esm/components/Alert/index.js";
export { Button } from "@patternfly/react-core/dist/esm/components/Button/index.js";
export { Card, CardBody, CardTitle } from "@patternfly/react-core/dist/esm/components/Card/index.js";
export { Content } from "@patternfly/react-core/dist/esm/components/Content/index.js";
export { DescriptionList, DescriptionListDescription, DescriptionListGroup, DescriptionListTerm } from "@patternfly/react-core/dist/esm/components/DescriptionList/index.js";
export { ActionGroup, Form, FormGroup, FormHelperText } from "@patternfly/react-core/dist/esm/components/Form/index.js";
export { FormSelect, FormSelectOption } from "@patternfly/react-core/dist/esm/components/FormSelect/index.js";
export { HelperText, HelperTextItem } from "@patternfly/react-core/dist/esm/components/HelperText/index.js";
export { List, ListItem } from "@patternfly/react-core/dist/esm/components/List/index.js";
export { PageSection } from "@patternfly/react-core/dist/esm/components/Page/index.js";
export { SearchInput } from "@patternfly/react-core/dist/esm/components/SearchInput/index.js";
export { Spinner } from "@patternfly/react-core/dist/esm/components/Spinner/index.js";
export { Tab, TabTitleText, Tabs } from "@patternfly/react-core/dist/esm/components/Tabs/index.js";
export { TextInput } from "@patternfly/react-core/dist/esm/components/TextInput/index.js";
export { Title } from "@patternfly/react-core/dist/esm/components/Title/index.js";
export { Flex, FlexItem } from "@patternfly/react-core/dist/esm/layouts/Flex/index.js";
export { Gallery } from "@patternfly/react-core/dist/esm/layouts/Gallery/index.js";
export { Grid, GridItem } from "@patternfly/react-core/dist/esm/layouts/Grid/index.js";
